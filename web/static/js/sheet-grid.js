// A plain CSV grid: the notes page's sheet editor when the spreadsheet engine is not there.
// Cells are text inputs (values are set as text, never as markup); the grid reports each change
// and gives its content back as CSV.
//
//   qvSheetGrid.parseCSV(text)                       rows of cells (RFC 4180 quoting, CR/LF/CRLF)
//   qvSheetGrid.toCSV(rows)                          CSV text, quoting where needed
//   qvSheetGrid.mount(el, {csv, editable, onChange}) → {csv(), destroy()}
(function () {
  'use strict';
  var SPARE_ROWS = 5;
  var SPARE_COLS = 2;
  var MIN_ROWS = 20;
  var MIN_COLS = 6;

  function parseCSV(text) {
    var rows = [], row = [], cell = '', quoted = false;
    text = String(text == null ? '' : text);
    for (var i = 0; i < text.length; i++) {
      var c = text.charAt(i);
      if (quoted) {
        if (c === '"') {
          if (text.charAt(i + 1) === '"') { cell += '"'; i++; } else quoted = false;
        } else cell += c;
        continue;
      }
      if (c === '"' && cell === '') quoted = true;
      else if (c === ',') { row.push(cell); cell = ''; }
      else if (c === '\r' || c === '\n') {
        if (c === '\r' && text.charAt(i + 1) === '\n') i++;
        row.push(cell); rows.push(row); row = []; cell = '';
      } else cell += c;
    }
    if (cell !== '' || row.length) { row.push(cell); rows.push(row); }
    return rows;
  }

  function quote(v) {
    v = String(v == null ? '' : v);
    return /[",\r\n]/.test(v) || /^\s|\s$/.test(v) ? '"' + v.replace(/"/g, '""') + '"' : v;
  }
  function toCSV(rows) {
    return rows.map(function (r) { return r.map(quote).join(','); }).join('\n') + (rows.length ? '\n' : '');
  }

  function columnName(n) {
    var s = '';
    n++;
    while (n > 0) { var m = (n - 1) % 26; s = String.fromCharCode(65 + m) + s; n = Math.floor((n - 1) / 26); }
    return s;
  }

  function mount(el, opts) {
    opts = opts || {};
    var data = parseCSV(opts.csv || '');
    var width = data.reduce(function (w, r) { return Math.max(w, r.length); }, 0);
    var rows = Math.max(MIN_ROWS, data.length + SPARE_ROWS);
    var cols = Math.max(MIN_COLS, width + SPARE_COLS);
    var wrap = document.createElement('div');
    wrap.className = 'h-full overflow-auto';
    var table = document.createElement('table');
    table.className = 'qv-sheet-grid border-collapse text-sm';
    var head = document.createElement('tr');
    head.appendChild(document.createElement('th'));
    for (var c = 0; c < cols; c++) {
      var th = document.createElement('th');
      th.textContent = columnName(c);
      head.appendChild(th);
    }
    table.appendChild(head);
    var inputs = [];
    for (var r = 0; r < rows; r++) {
      var tr = document.createElement('tr');
      var rh = document.createElement('th');
      rh.textContent = String(r + 1);
      tr.appendChild(rh);
      inputs.push([]);
      for (c = 0; c < cols; c++) {
        var td = document.createElement('td');
        var input = document.createElement('input');
        input.type = 'text';
        input.value = (data[r] && data[r][c]) || '';
        input.readOnly = opts.editable === false;
        input.setAttribute('aria-label', columnName(c) + (r + 1));
        input.dataset.row = r;
        input.dataset.col = c;
        td.appendChild(input);
        tr.appendChild(td);
        inputs[r].push(input);
      }
      table.appendChild(tr);
    }
    wrap.appendChild(table);
    el.textContent = '';
    el.appendChild(wrap);

    table.addEventListener('input', function () { if (opts.onChange) opts.onChange(); });
    // Enter and the arrow keys move between cells, as in a spreadsheet.
    table.addEventListener('keydown', function (e) {
      var t = e.target;
      if (t.tagName !== 'INPUT') return;
      var rr = Number(t.dataset.row), cc = Number(t.dataset.col);
      var to = null;
      if (e.key === 'Enter' || (e.key === 'ArrowDown')) to = [rr + 1, cc];
      else if (e.key === 'ArrowUp') to = [rr - 1, cc];
      else if (e.key === 'ArrowLeft' && t.selectionStart === 0 && t.selectionEnd === 0) to = [rr, cc - 1];
      else if (e.key === 'ArrowRight' && t.selectionStart === t.value.length) to = [rr, cc + 1];
      if (!to || !inputs[to[0]] || !inputs[to[0]][to[1]]) return;
      e.preventDefault();
      inputs[to[0]][to[1]].focus();
    });

    return {
      csv: function () {
        var out = inputs.map(function (row) { return row.map(function (i) { return i.value; }); });
        // Trailing empty rows and columns are not part of the sheet.
        while (out.length && out[out.length - 1].every(function (v) { return v === ''; })) out.pop();
        var w = out.reduce(function (m, row) {
          for (var k = row.length; k > 0; k--) if (row[k - 1] !== '') return Math.max(m, k);
          return m;
        }, 0);
        return toCSV(out.map(function (row) { return row.slice(0, w); }));
      },
      destroy: function () { el.textContent = ''; }
    };
  }

  window.qvSheetGrid = { parseCSV: parseCSV, toCSV: toCSV, mount: mount };
})();
