// The grid: canvas-drawn and virtualised (only the visible cells are read from the model),
// with a formula bar, sheet tabs, a small toolbar, keyboard editing, TSV copy and paste and
// column resizing. Every change goes out as commands through `act`.
const HEADER_W = 48, HEADER_H = 24;
const THEMES = {
  light: { bg: '#ffffff', grid: '#e5e7eb', head: '#f8fafc', headText: '#64748b', headSel: '#e0e7ff', text: '#0f172a',
    accent: '#2563eb', selFill: 'rgba(37,99,235,0.08)', error: '#b42318' },
  dark: { bg: '#111827', grid: '#374151', head: '#1f2937', headText: '#9ca3af', headSel: '#312e81', text: '#e5e7eb',
    accent: '#60a5fa', selFill: 'rgba(96,165,250,0.14)', error: '#f97066' },
};

function colName(c) { let s = ''; while (c > 0) { const r = (c - 1) % 26; s = String.fromCharCode(65 + r) + s; c = (c - r - 1) / 26; } return s; }
const el = (tag, attrs = {}, ...children) => {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) { if (k === 'class') e.className = v; else if (k.startsWith('on')) e.addEventListener(k.slice(2), v); else e.setAttribute(k, v); }
  for (const c of children) e.append(c);
  return e;
};

export class Grid {
  // host: the element to fill; session: the editing session; act(cmds): local commands;
  // undo(); save(): the user's own save; editable.
  constructor(host, { session, act, undo, save, editable, theme }) {
    this.session = session; this.act = act; this.undoFn = undo; this.saveFn = save;
    this.editable = editable !== false;
    this.sheetIndex = 0;
    this.sel = { row: 1, col: 1, row2: 1, col2: 1 };
    this.top = 1; this.left = 1;
    this.theme = THEMES[theme] ? theme : 'light';
    this.build(host);
    this.setTheme(this.theme);
  }

  get book() { return this.session.book; }
  get model() { return this.session.book.model; }
  get sheetId() { return this.book.idAt(this.sheetIndex); }

  build(host) {
    host.textContent = '';
    const btn = (label, title, fn) => el('button', { type: 'button', class: 'cw-btn', title, 'aria-label': title, onclick: fn }, label);
    this.nameBox = el('input', { class: 'cw-name', readonly: '', 'aria-label': 'Cell' });
    this.formula = el('input', { class: 'cw-formula', 'aria-label': 'Formula', spellcheck: 'false' });
    // A reader gets no editing tools and no Save, only the mark that says why.
    this.toolbar = !this.editable
      ? el('div', { class: 'cw-toolbar', role: 'toolbar' },
        el('span', { class: 'cw-readonly', role: 'status', title: 'You can view this sheet but not change it' }, 'read only'))
      : el('div', { class: 'cw-toolbar', role: 'toolbar' },
        btn('↶', 'Undo (Ctrl+Z)', () => this.undoFn()),
        el('span', { class: 'cw-sep' }),
        btn(el('b', {}, 'B'), 'Bold (Ctrl+B)', () => this.toggleStyle('font.b')),
        btn(el('i', {}, 'I'), 'Italic (Ctrl+I)', () => this.toggleStyle('font.i')),
        this.fillInput = el('input', { type: 'color', class: 'cw-color', title: 'Fill colour', 'aria-label': 'Fill colour', value: '#fef08a',
          onchange: e => this.styleSel('fill.color', e.target.value.toUpperCase()) }),
        el('span', { class: 'cw-sep' }),
        btn('+ Row', 'Insert row above', () => this.structural('rows.insert')),
        btn('− Row', 'Delete rows', () => this.structural('rows.delete')),
        btn('+ Col', 'Insert column left', () => this.structural('cols.insert')),
        btn('− Col', 'Delete columns', () => this.structural('cols.delete')),
        el('span', { class: 'cw-grow' }),
        this.saveBtn = btn('Save', 'Save (Ctrl+S)', () => this.saveFn()));
    const bar = el('div', { class: 'cw-bar' }, this.nameBox, el('span', { class: 'cw-fx' }, 'fx'), this.formula);
    this.canvas = el('canvas', { class: 'cw-canvas' });
    this.spacer = el('div', { class: 'cw-spacer' });
    this.scroller = el('div', { class: 'cw-scroller', tabindex: '0', role: 'grid', 'aria-label': 'Sheet' }, this.spacer);
    this.editor = el('textarea', { class: 'cw-editor', spellcheck: 'false', 'aria-label': 'Cell editor' });
    this.area = el('div', { class: 'cw-area' }, this.canvas, this.scroller, this.editor);
    this.tabs = el('div', { class: 'cw-tabs', role: 'tablist' });
    this.root = el('div', { class: 'cw-root' }, this.toolbar, bar, this.area, this.tabs);
    if (!this.editable) { this.formula.readOnly = true; this.root.classList.add('cw-read'); }
    host.append(this.root);
    this.ctx = this.canvas.getContext('2d');
    new ResizeObserver(() => this.resize()).observe(this.area);
    this.scroller.addEventListener('scroll', () => this.onScroll());
    this.scroller.addEventListener('mousedown', e => this.onDown(e));
    this.scroller.addEventListener('dblclick', () => this.startEdit(null));
    this.scroller.addEventListener('keydown', e => this.onKey(e));
    this.scroller.addEventListener('copy', e => this.onCopy(e));
    this.scroller.addEventListener('cut', e => { this.onCopy(e); this.clearSel(); });
    this.scroller.addEventListener('paste', e => this.onPaste(e));
    this.formula.addEventListener('keydown', e => {
      if (e.key === 'Enter') { e.preventDefault(); this.commit(this.formula.value); this.move(1, 0); this.scroller.focus(); }
      else if (e.key === 'Escape') { this.refreshBar(); this.scroller.focus(); }
    });
    this.editor.addEventListener('keydown', e => {
      if (e.key === 'Enter' && !e.altKey) { e.preventDefault(); this.finishEdit(true); this.move(e.shiftKey ? -1 : 1, 0); }
      else if (e.key === 'Tab') { e.preventDefault(); this.finishEdit(true); this.move(0, e.shiftKey ? -1 : 1); }
      else if (e.key === 'Escape') { e.preventDefault(); this.finishEdit(false); }
    });
    this.editor.addEventListener('input', () => { this.formula.value = this.editor.value; });
    this.editor.addEventListener('blur', () => { if (this.editing) this.finishEdit(true); });
  }

  setTheme(mode) {
    this.theme = THEMES[mode] ? mode : 'light';
    document.documentElement.classList.toggle('dark', this.theme === 'dark');
    this.draw();
  }

  resize() {
    const r = this.area.getBoundingClientRect(), dpr = window.devicePixelRatio || 1;
    this.w = r.width; this.h = r.height;
    this.canvas.width = Math.round(r.width * dpr); this.canvas.height = Math.round(r.height * dpr);
    this.canvas.style.width = r.width + 'px'; this.canvas.style.height = r.height + 'px';
    this.ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    this.refresh();
  }

  // After any model change: sheet tabs, spacer size, formula bar, canvas.
  refresh() {
    const sheets = this.book.sheets();
    if (this.sheetIndex >= sheets.length) this.sheetIndex = sheets.length - 1;
    const ext = this.book.extent(this.sheetId);
    this.defaultW = this.model.getColumnWidth(this.sheetIndex, 16384);
    this.defaultH = this.model.getRowHeight(this.sheetIndex, 1048576);
    this.spacer.style.width = (HEADER_W + (Math.max(ext.cols, this.sel.col2) + 30) * this.defaultW) + 'px';
    this.spacer.style.height = (HEADER_H + (Math.max(ext.rows, this.sel.row2) + 60) * this.defaultH) + 'px';
    this.drawTabs(sheets);
    this.refreshBar();
    this.draw();
  }

  drawTabs(sheets) {
    this.tabs.textContent = '';
    sheets.forEach((s, i) => {
      const tab = el('button', { type: 'button', role: 'tab', class: 'cw-tab' + (i === this.sheetIndex ? ' cw-tab-on' : ''), 'aria-selected': String(i === this.sheetIndex) }, s.name);
      tab.addEventListener('click', () => { this.sheetIndex = i; this.sel = { row: 1, col: 1, row2: 1, col2: 1 }; this.scroller.scrollTo(0, 0); this.refresh(); this.presence(); });
      if (this.editable) {
        tab.addEventListener('dblclick', () => {
          const name = prompt('Rename sheet', s.name);
          if (name && name.trim() && name !== s.name) this.act([{ id: 'sheet.rename', params: { sheet: s.sheet_id, name: name.trim() } }]);
        });
        tab.addEventListener('contextmenu', e => {
          e.preventDefault();
          if (sheets.length > 1 && confirm('Delete sheet "' + s.name + '"?')) this.act([{ id: 'sheet.delete', params: { sheet: s.sheet_id } }]);
        });
      }
      this.tabs.append(tab);
    });
    if (this.editable) {
      this.tabs.append(el('button', { type: 'button', class: 'cw-tab cw-tab-add', title: 'Add sheet', 'aria-label': 'Add sheet', onclick: () => {
        const names = new Set(this.book.sheets().map(s => s.name));
        let n = sheets.length + 1; while (names.has('Sheet' + n)) n++;
        this.act([{ id: 'sheet.add', params: { name: 'Sheet' + n } }]);
        this.sheetIndex = this.book.sheets().length - 1; this.refresh();
      } }, '+'));
    }
  }

  refreshBar() {
    const { row, col, row2, col2 } = this.norm();
    this.nameBox.value = colName(col) + row + (row2 !== row || col2 !== col ? ':' + colName(col2) + row2 : '');
    if (!this.editing) this.formula.value = this.model.getCellContent(this.sheetIndex, this.sel.row, this.sel.col);
  }

  norm() {
    const s = this.sel;
    return { row: Math.min(s.row, s.row2), col: Math.min(s.col, s.col2), row2: Math.max(s.row, s.row2), col2: Math.max(s.col, s.col2) };
  }

  colW(c) { return this.model.getColumnWidth(this.sheetIndex, c); }
  rowH(r) { return this.model.getRowHeight(this.sheetIndex, r); }

  onScroll() {
    this.top = Math.max(1, Math.floor(this.scroller.scrollTop / this.defaultH) + 1);
    this.left = Math.max(1, Math.floor(this.scroller.scrollLeft / this.defaultW) + 1);
    this.draw();
  }

  // Screen x of column c's left edge (null when left of the view), likewise for rows.
  layoutCols() { const xs = []; let x = HEADER_W; for (let c = this.left; x < this.w; c++) { const w = this.colW(c); xs.push([c, x, w]); x += w; } return xs; }
  layoutRows() { const ys = []; let y = HEADER_H; for (let r = this.top; y < this.h; r++) { const h = this.rowH(r); ys.push([r, y, h]); y += h; } return ys; }

  draw() {
    if (!this.w || this.drawing) return;
    this.drawing = true;
    requestAnimationFrame(() => { this.drawing = false; this.paint(); });
  }

  paint() {
    const t = THEMES[this.theme], g = this.ctx, m = this.model, si = this.sheetIndex;
    const cols = this.layoutCols(), rows = this.layoutRows(), s = this.norm();
    g.fillStyle = t.bg; g.fillRect(0, 0, this.w, this.h);
    g.font = '13px system-ui, -apple-system, "Segoe UI", Roboto, sans-serif';
    g.textBaseline = 'middle';
    for (const [r, y, h] of rows) {
      for (const [c, x, w] of cols) {
        const text = m.getFormattedCellValue(si, r, c);
        const st = m.getCellStyle(si, r, c).style;
        if (typeof st.fill.color === 'string') { g.fillStyle = st.fill.color; g.fillRect(x, y, w, h); }
        if (!text) continue;
        const type = m.getCellType(si, r, c);
        g.font = (st.font.i ? 'italic ' : '') + (st.font.b ? '600 ' : '') + '13px system-ui, -apple-system, "Segoe UI", Roboto, sans-serif';
        g.fillStyle = type === 16 ? t.error : (typeof st.font.color === 'string' && st.font.color !== '#000000' ? st.font.color : t.text);
        const align = st.alignment && st.alignment.horizontal !== 'general' ? st.alignment.horizontal : (type === 1 ? 'right' : type === 4 || type === 16 ? 'center' : 'left');
        g.save(); g.beginPath(); g.rect(x, y, w, h); g.clip();
        g.textAlign = align === 'right' ? 'right' : align === 'center' ? 'center' : 'left';
        g.fillText(text, align === 'right' ? x + w - 5 : align === 'center' ? x + w / 2 : x + 5, y + h / 2 + 1);
        g.restore();
      }
    }
    // Grid lines
    g.strokeStyle = t.grid; g.lineWidth = 1; g.beginPath();
    for (const [, x] of cols) { g.moveTo(x + 0.5, 0); g.lineTo(x + 0.5, this.h); }
    for (const [, y] of rows) { g.moveTo(0, y + 0.5); g.lineTo(this.w, y + 0.5); }
    g.stroke();
    // Headers
    g.fillStyle = t.head; g.fillRect(0, 0, this.w, HEADER_H); g.fillRect(0, 0, HEADER_W, this.h);
    g.font = '500 11px system-ui, -apple-system, "Segoe UI", Roboto, sans-serif'; g.textAlign = 'center';
    for (const [c, x, w] of cols) {
      if (c >= s.col && c <= s.col2) { g.fillStyle = t.headSel; g.fillRect(x, 0, w, HEADER_H); }
      g.fillStyle = t.headText; g.fillText(colName(c), x + w / 2, HEADER_H / 2 + 1);
    }
    for (const [r, y, h] of rows) {
      if (r >= s.row && r <= s.row2) { g.fillStyle = t.headSel; g.fillRect(0, y, HEADER_W, h); }
      g.fillStyle = t.headText; g.fillText(String(r), HEADER_W / 2, y + h / 2 + 1);
    }
    g.strokeStyle = t.grid; g.beginPath();
    g.moveTo(0, HEADER_H + 0.5); g.lineTo(this.w, HEADER_H + 0.5); g.moveTo(HEADER_W + 0.5, 0); g.lineTo(HEADER_W + 0.5, this.h);
    for (const [, x] of cols) { g.moveTo(x + 0.5, 0); g.lineTo(x + 0.5, HEADER_H); }
    for (const [, y] of rows) { g.moveTo(0, y + 0.5); g.lineTo(HEADER_W, y + 0.5); }
    g.stroke();
    // Selection
    const box = this.rect(s.row, s.col, s.row2, s.col2, cols, rows);
    if (box) {
      g.fillStyle = t.selFill; g.fillRect(box.x, box.y, box.w, box.h);
      g.strokeStyle = t.accent; g.lineWidth = 2; g.strokeRect(box.x + 1, box.y + 1, box.w - 1, box.h - 1);
    }
  }

  // The screen rectangle of a cell range, clipped to the view; null when out of view.
  rect(r1, c1, r2, c2, cols = this.layoutCols(), rows = this.layoutRows()) {
    const x1 = cols.find(([c]) => c >= c1), y1 = rows.find(([r]) => r >= r1);
    if (!x1 || !y1 || c2 < this.left || r2 < this.top) return null;
    const lastC = [...cols].reverse().find(([c]) => c <= c2), lastR = [...rows].reverse().find(([r]) => r <= r2);
    if (!lastC || !lastR) return null;
    return { x: x1[1], y: y1[1], w: lastC[1] + lastC[2] - x1[1], h: lastR[1] + lastR[2] - y1[1] };
  }

  hit(e) {
    const r = this.area.getBoundingClientRect(), x = e.clientX - r.left, y = e.clientY - r.top;
    let col = null, row = null, edge = null;
    for (const [c, cx, w] of this.layoutCols()) { if (x >= cx && x < cx + w) { col = c; if (y < HEADER_H && cx + w - x < 5) edge = c; break; } }
    for (const [rr, ry, h] of this.layoutRows()) { if (y >= ry && y < ry + h) { row = rr; break; } }
    return { x, y, row, col, edge, inColHead: y < HEADER_H, inRowHead: x < HEADER_W };
  }

  onDown(e) {
    if (e.button !== 0) return;
    if (this.editing) this.finishEdit(true);
    const h = this.hit(e);
    this.scroller.focus();
    if (h.edge && this.editable) return this.resizeCol(h.edge, e.clientX);
    if (h.inColHead && h.col) { this.sel = { row: 1, col: h.col, row2: this.book.extent(this.sheetId).rows || 1, col2: h.col }; this.selectEnd(); return; }
    if (h.inRowHead && h.row) { this.sel = { row: h.row, col: 1, row2: h.row, col2: Math.max(1, this.book.extent(this.sheetId).cols) }; this.selectEnd(); return; }
    if (!h.row || !h.col) return;
    if (e.shiftKey) { this.sel.row2 = h.row; this.sel.col2 = h.col; }
    else this.sel = { row: h.row, col: h.col, row2: h.row, col2: h.col };
    this.selectEnd();
    const move = ev => { const k = this.hit(ev); if (k.row && k.col) { this.sel.row2 = k.row; this.sel.col2 = k.col; this.refreshBar(); this.draw(); } };
    const up = () => { window.removeEventListener('mousemove', move); window.removeEventListener('mouseup', up); this.presence(); };
    window.addEventListener('mousemove', move); window.addEventListener('mouseup', up);
  }

  resizeCol(c, startX) {
    const start = this.colW(c);
    const move = ev => { this.preview = Math.max(20, start + ev.clientX - startX); this.model.setColumnsWidth(this.sheetIndex, c, c, this.preview); this.draw(); };
    const up = () => {
      window.removeEventListener('mousemove', move); window.removeEventListener('mouseup', up);
      const w = this.colW(c);
      if (w !== start) { this.model.setColumnsWidth(this.sheetIndex, c, c, start); this.act([{ id: 'cols.width', params: { sheet: this.sheetId, col: c, count: 1, width: w } }]); }
    };
    window.addEventListener('mousemove', move); window.addEventListener('mouseup', up);
  }

  selectEnd() { this.refreshBar(); this.draw(); this.presence(); }
  presence() { this.act([{ id: 'selection.set', params: { sheet: this.sheetId, row: this.sel.row, col: this.sel.col } }], { presence: true }); }

  move(dr, dc, extend) {
    const s = this.sel;
    if (extend) { s.row2 = Math.max(1, s.row2 + dr); s.col2 = Math.max(1, s.col2 + dc); }
    else { const r = Math.max(1, s.row + dr), c = Math.max(1, s.col + dc); this.sel = { row: r, col: c, row2: r, col2: c }; }
    this.ensureVisible(extend ? this.sel.row2 : this.sel.row, extend ? this.sel.col2 : this.sel.col);
    this.refresh();
    this.presence();
  }

  ensureVisible(r, c) {
    const rows = this.layoutRows(), cols = this.layoutCols();
    const lastR = rows.length > 1 ? rows[rows.length - 2][0] : this.top, lastC = cols.length > 1 ? cols[cols.length - 2][0] : this.left;
    if (r < this.top) this.scroller.scrollTop = (r - 1) * this.defaultH;
    else if (r > lastR) this.scroller.scrollTop = (this.top - 1 + r - lastR) * this.defaultH;
    if (c < this.left) this.scroller.scrollLeft = (c - 1) * this.defaultW;
    else if (c > lastC) this.scroller.scrollLeft = (this.left - 1 + c - lastC) * this.defaultW;
  }

  onKey(e) {
    const mod = e.ctrlKey || e.metaKey;
    if (!this.editable && mod && 'zsbi'.includes(e.key.toLowerCase())) { e.preventDefault(); return; }
    if (mod && e.key.toLowerCase() === 'z') { e.preventDefault(); this.undoFn(); return; }
    if (mod && e.key.toLowerCase() === 's') { e.preventDefault(); this.saveFn(); return; }
    if (mod && e.key.toLowerCase() === 'b') { e.preventDefault(); this.toggleStyle('font.b'); return; }
    if (mod && e.key.toLowerCase() === 'i') { e.preventDefault(); this.toggleStyle('font.i'); return; }
    if (mod) return;  // copy, cut and paste arrive as their own events
    const arrows = { ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1] };
    if (arrows[e.key]) { e.preventDefault(); this.move(...arrows[e.key], e.shiftKey); return; }
    if (e.key === 'Enter') { e.preventDefault(); this.move(e.shiftKey ? -1 : 1, 0); return; }
    if (e.key === 'Tab') { e.preventDefault(); this.move(0, e.shiftKey ? -1 : 1); return; }
    if (e.key === 'PageDown' || e.key === 'PageUp') { e.preventDefault(); this.move((e.key === 'PageDown' ? 1 : -1) * Math.max(1, this.layoutRows().length - 2), 0); return; }
    if (e.key === 'Delete' || e.key === 'Backspace') { e.preventDefault(); this.clearSel(); return; }
    if (e.key === 'F2') { e.preventDefault(); this.startEdit(null); return; }
    if (e.key.length === 1 && !e.altKey) { e.preventDefault(); this.startEdit(e.key); }
  }

  startEdit(initial) {
    if (!this.editable) return;
    const box = this.rect(this.sel.row, this.sel.col, this.sel.row, this.sel.col);
    if (!box) return;
    this.editing = true;
    Object.assign(this.editor.style, { display: 'block', left: box.x + 'px', top: box.y + 'px', minWidth: box.w + 'px', height: box.h + 'px' });
    this.editor.value = initial !== null ? initial : this.model.getCellContent(this.sheetIndex, this.sel.row, this.sel.col);
    this.formula.value = this.editor.value;
    this.editor.focus();
    this.editor.setSelectionRange(this.editor.value.length, this.editor.value.length);
  }

  finishEdit(keep) {
    if (!this.editing) return;
    this.editing = false;
    this.editor.style.display = 'none';
    if (keep) this.commit(this.editor.value);
    this.refreshBar();
    this.scroller.focus();
  }

  commit(text) {
    if (!this.editable) return;
    const cur = this.model.getCellContent(this.sheetIndex, this.sel.row, this.sel.col);
    if (text === cur) return;
    this.act([{ id: 'cells.set', params: { sheet: this.sheetId, row: this.sel.row, col: this.sel.col, values: [[text === '' ? null : text]] } }]);
  }

  clearSel() {
    if (!this.editable) return;
    const s = this.norm();
    this.act([{ id: 'cells.clear', params: { sheet: this.sheetId, row: s.row, col: s.col, rows: s.row2 - s.row + 1, cols: s.col2 - s.col + 1 } }]);
  }

  styleSel(path, value) {
    if (!this.editable) return;
    const s = this.norm();
    this.act([{ id: 'cells.style', params: { sheet: this.sheetId, row: s.row, col: s.col, rows: s.row2 - s.row + 1, cols: s.col2 - s.col + 1, path, value } }]);
  }

  toggleStyle(path) {
    if (!this.editable) return;
    const st = this.model.getCellStyle(this.sheetIndex, this.sel.row, this.sel.col).style;
    const on = path === 'font.b' ? st.font.b : st.font.i;
    this.styleSel(path, on ? 'false' : 'true');
  }

  structural(id) {
    if (!this.editable) return;
    const s = this.norm(), rows = id.startsWith('rows');
    this.act([{ id, params: rows ? { sheet: this.sheetId, row: s.row, count: s.row2 - s.row + 1 } : { sheet: this.sheetId, col: s.col, count: s.col2 - s.col + 1 } }]);
  }

  onCopy(e) {
    const s = this.norm(), lines = [];
    for (let r = s.row; r <= s.row2; r++) {
      const cells = [];
      for (let c = s.col; c <= s.col2; c++) cells.push(this.model.getFormattedCellValue(this.sheetIndex, r, c).replace(/[\t\n]/g, ' '));
      lines.push(cells.join('\t'));
    }
    e.clipboardData.setData('text/plain', lines.join('\n'));
    e.preventDefault();
  }

  onPaste(e) {
    if (!this.editable) return;
    const text = e.clipboardData.getData('text/plain');
    e.preventDefault();
    if (!text) return;
    const values = text.replace(/\r\n?/g, '\n').replace(/\n$/, '').split('\n').map(l => l.split('\t').map(v => v === '' ? null : v));
    const s = this.norm();
    this.act([{ id: 'cells.set', params: { sheet: this.sheetId, row: s.row, col: s.col, values } }]);
    this.sel.row2 = s.row + values.length - 1; this.sel.col2 = s.col + Math.max(...values.map(l => l.length)) - 1;
    this.refresh();
  }
}
