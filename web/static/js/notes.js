// The notes page's editor script: the note list, the line-by-line Markdown editor (the line being
// edited shows its source, everything else shows rendered), autosave, labels, history, sharing,
// pasted images and sheet notes. Stored bodies carry the character references the server's note
// policy wrote; they are decoded before editing, and everything shown as markup goes through
// marked and then js/safe-html.js. Sheet bodies are data and only ever set as text.
// Shares window.qvNotes with js/notes-folders.js.
(function () {
  'use strict';

  var SAVE_DELAY_MS = 800;
  var SESSION_GAP_MS = 15 * 60 * 1000;
  var RETRY_MS = 3000;
  var SHEET_AUTOSAVE_MS = 3000;
  var KEEPALIVE_MAX = 60000;  // what a request that outlives the page may carry
  var LABEL_COLOURS = ['#6366f1', '#ef4444', '#f97316', '#eab308', '#22c55e', '#06b6d4', '#ec4899'];

  var FENCE_OPEN = /^\s*(```|~~~)/;
  var FENCE_ONLY = /^\s*(`{3,}|~{3,})\s*$/;
  var LIST_LINE = /^\s*(?:[-*+]|\d+\.)\s/;
  var LIST_PARTS = /^(\s*)([-*+]|\d+\.)(\s+)(\[[ xX]\]\s+)?/;
  var LINE_MARKUP = /^\s*(?:#{1,6}\s+|>\s?|(?:[-*+]|\d+\.)\s+(?:\[[ xX]\]\s+)?)?/;

  var els = {};
  var state = {
    notes: [], labels: [], folders: [], note: null, lines: [], raw: null, session: '', lastEdit: 0,
    timer: 0, dirty: false, version: null, title: '', sheet: null, sheetWasXlsx: false, sheetTimer: 0,
    internal: false, ta: null, email: ''
  };

  // ---- small helpers ----
  function $(id) { return document.getElementById(id); }
  function node(tag, cls, text) {
    var n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text != null) n.textContent = text;
    return n;
  }
  function toast(message, kind) { if (window.showToast) window.showToast(message, kind); }
  function readJSON(id, fallback) {
    try { var v = JSON.parse($(id).textContent); return v == null ? fallback : v; } catch (e) { return fallback; }
  }
  function isPhone() {
    return window.qvIsPhoneLayout ? window.qvIsPhoneLayout() : window.matchMedia('(max-width: 639px)').matches;
  }
  function localPart(addr) {
    var a = String(addr || '');
    var at = a.indexOf('@');
    return at > 0 ? a.slice(0, at) : a;
  }
  function newToken() {
    var r = '';
    for (var i = 0; i < 4; i++) r += Math.floor(Math.random() * 36).toString(36);
    return 's' + Date.now().toString(36) + r;
  }

  function api(method, url, body) {
    var opts = { method: method, credentials: 'same-origin', cache: 'no-store', headers: {} };
    if (body !== undefined) { opts.headers['Content-Type'] = 'application/json'; opts.body = JSON.stringify(body); }
    return request(url, opts);
  }
  function request(url, opts) {
    return fetch(url, opts).then(function (r) {
      if (r.status === 401) { location.href = '/login'; throw new Error('signed out'); }
      return r.text().then(function (t) {
        var d = {};
        try { d = JSON.parse(t); } catch (e) { d = {}; }
        if (!r.ok) {
          var err = new Error((d && d.error) || '');
          err.status = r.status;
          throw err;
        }
        return d || {};
      });
    });
  }

  // The note policy stores text with character references (">" as "&gt;"); the editor works on
  // the characters. Only references are touched, so markup in the body stays as written.
  var decoder = document.createElement('textarea');
  function decodeRefs(s) {
    s = String(s == null ? '' : s);
    if (s.indexOf('&') < 0) return s;
    return s.replace(/&(?:#(\d{1,7})|#[xX]([0-9a-fA-F]{1,6})|([a-zA-Z][a-zA-Z0-9]{1,31}));/g, function (m, dec, hex, name) {
      if (name) { decoder.innerHTML = m; return decoder.value; }
      var code = dec ? parseInt(dec, 10) : parseInt(hex, 16);
      if (!code || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return '\ufffd';
      return String.fromCodePoint(code);
    });
  }

  function markdown(md) {
    var html = window.marked ? window.marked.parse(String(md), { gfm: true, breaks: true }) : window.escapeHtml(md);
    return window.qvSafeHTML ? window.qvSafeHTML.note(html) : window.escapeHtml(md);
  }
  function markdownInline(md) {
    var html = window.marked ? window.marked.parseInline(String(md), { gfm: true, breaks: true }) : window.escapeHtml(md);
    return window.qvSafeHTML ? window.qvSafeHTML.note(html) : window.escapeHtml(md);
  }

  // Markdown marks removed, for list rows and history entries.
  function strip(s) {
    return String(s || '')
      .replace(/!\[[^\]]*\]\([^)]*\)/g, '')
      .replace(/\[([^\]]*)\]\((?:[^()]|\([^()]*\))*\)/g, '$1')
      .replace(/^[#>*\-+0-9.`~\s]+/, '')
      .replace(/[*_`]/g, '')
      .trim();
  }

  function when(t) {
    var d = new Date(t);
    if (isNaN(d)) return '';
    if (d.toDateString() === new Date().toDateString()) return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    return d.toLocaleDateString([], { month: 'short', day: 'numeric' });
  }

  function status(text) { els.status.textContent = text || ''; }

  function queryKeep(extra) {
    var q = new URLSearchParams(location.search);
    var out = new URLSearchParams();
    ['label', 'q', 'folder'].forEach(function (k) { if (q.get(k)) out.set(k, q.get(k)); });
    Object.keys(extra || {}).forEach(function (k) { out.set(k, extra[k]); });
    var s = out.toString();
    return '/notes' + (s ? '?' + s : '');
  }

  // ---- the list ----
  function rowTitle(n) {
    if (n.kind === 'sheet') return { title: strip(decodeRefs(n.title)) || 'Untitled sheet', snippet: '' };
    var title = strip(decodeRefs(n.title));
    var lines = decodeRefs(n.body).split('\n');
    var rest = lines;
    if (!title) {
      for (var i = 0; i < lines.length; i++) {
        if (strip(lines[i])) { title = strip(lines[i]); rest = lines.slice(i + 1); break; }
      }
    }
    var snippet = strip(rest.join(' ').replace(/\s+/g, ' ')).slice(0, 90);
    return { title: title || 'Untitled', snippet: snippet };
  }

  function chip(text, colour, tip) {
    var c = node('span', 'inline-flex max-w-[10rem] items-center truncate rounded-full px-2 py-0.5 text-[11px] font-medium', text);
    if (colour) { c.style.color = colour; c.style.backgroundColor = colour + '20'; }
    else c.className += ' bg-gray-100 text-gray-600';
    if (tip) c.title = tip;
    return c;
  }

  var SHEET_ICON = 'M4 4h16v16H4zM4 10h16M4 15h16M10 4v16';
  function svgIcon(path, cls) {
    var svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', cls);
    svg.setAttribute('fill', 'none');
    svg.setAttribute('stroke', 'currentColor');
    svg.setAttribute('stroke-width', '2');
    svg.setAttribute('stroke-linecap', 'round');
    svg.setAttribute('stroke-linejoin', 'round');
    var p = document.createElementNS('http://www.w3.org/2000/svg', 'path');
    p.setAttribute('d', path);
    svg.appendChild(p);
    return svg;
  }

  function renderList() {
    var n = state.notes.length;
    els.count.textContent = n ? n + (n === 1 ? ' note' : ' notes') : '';
    els.list.textContent = '';
    els.listEmpty.classList.toggle('hidden', n > 0);
    state.notes.forEach(function (note) {
      var li = node('li', 'qv-note-row cursor-pointer px-4 py-3 hover:bg-gray-50');
      li.dataset.id = note.id;
      li.draggable = true;
      if (state.note && state.note.id === note.id) li.classList.add('qv-current');
      var head = node('div', 'flex items-center gap-2');
      var t = rowTitle(note);
      if (note.kind === 'sheet') {
        var ic = node('span', 'qv-note-icon flex h-5 w-5 shrink-0 items-center justify-center rounded bg-emerald-50 text-emerald-600');
        ic.appendChild(svgIcon(SHEET_ICON, 'h-3.5 w-3.5'));
        head.appendChild(ic);
      }
      head.appendChild(node('p', 'min-w-0 flex-1 truncate text-sm font-medium text-gray-900', t.title));
      li.appendChild(head);
      var sub = note.kind === 'sheet' ? String(note.body || '').split(/\r|\n/).length + ' rows' : t.snippet;
      if (sub) li.appendChild(node('p', 'mt-0.5 truncate text-xs text-gray-500', sub));
      var chips = node('div', 'mt-1.5 flex flex-wrap items-center gap-1');
      (note.labels || []).forEach(function (l) { chips.appendChild(chip(l.name, l.color)); });
      if (!note.is_owner) chips.appendChild(chip('shared by ' + localPart(note.owner_email || note.email), '', note.owner_email || note.email));
      else if (note.shared) chips.appendChild(chip('shared'));
      chips.appendChild(node('span', 'ml-auto text-[11px] text-gray-400', when(note.updated_at)));
      li.appendChild(chips);
      li.addEventListener('click', function () {
        if (state.note && state.note.id === note.id && !isPhone()) return;
        history.replaceState(null, '', queryKeep({ id: note.id }));
        openNote(note);
      });
      els.list.appendChild(li);
    });
  }

  // ---- opening a note ----
  function showEditorColumn(on) {
    els.empty.classList.toggle('hidden', on);
    els.editor.classList.toggle('hidden', !on);
    els.editor.classList.toggle('flex', on);
    // Phones show one column at a time.
    var phoneNote = on && isPhone();
    els.listCol.classList.toggle('hidden', phoneNote);
    els.noteCol.classList.toggle('hidden', !phoneNote && isPhone());
    els.noteCol.classList.toggle('flex', phoneNote);
  }

  function canEdit() { return !!(state.note && state.note.can_edit); }

  function openNote(note) {
    flush();
    closeSheet();
    state.note = note;
    state.session = newToken();
    state.sessionSaved = false;
    state.lastEdit = 0;
    state.dirty = false;
    state.raw = null;
    state.title = decodeRefs(note.title);
    state.lines = note.kind === 'sheet' ? [] : decodeRefs(note.body).split('\n');
    clearTimeout(state.timer);
    showEditorColumn(true);
    renderTitle();
    renderToolbar();
    renderChips();
    status(canEdit() ? '' : 'Read-only');
    if (note.kind === 'sheet') openSheet(note);
    else {
      els.body.classList.remove('hidden');
      els.sheet.classList.add('hidden');
      els.body.classList.toggle('qv-note-editable', canEdit());
      renderBody();
      els.scroll.scrollTop = 0;
    }
    renderList();
  }

  function renderToolbar() {
    var n = state.note;
    var owner = !!n.is_owner;
    els.share.classList.toggle('hidden', !owner);
    els.share.textContent = n.shared ? 'Shared' : 'Share';
    els.del.classList.toggle('hidden', !owner);
    els.addLabel.classList.toggle('hidden', !owner);
    els.addLabel.classList.toggle('flex', owner);
    var vc = n.version_count || 0;
    els.history.textContent = vc ? vc + (vc === 1 ? ' version' : ' versions') : 'History';
    if (owner) els.banner.classList.add('hidden');
    else {
      els.banner.textContent = n.can_edit ? 'You can edit this note' : 'Read-only — shared by ' + localPart(n.owner_email || n.email);
      els.banner.classList.remove('hidden');
    }
  }

  function renderChips() {
    els.labels.textContent = '';
    var owner = state.note.is_owner;
    (state.note.labels || []).forEach(function (l) {
      var c = chip(l.name, l.color);
      if (owner) {
        c = node('button', c.className + ' hover:opacity-75', l.name);
        c.type = 'button';
        c.style.color = l.color;
        c.style.backgroundColor = l.color + '20';
        c.title = 'Remove label';
        c.addEventListener('click', function () {
          setLabels((state.note.labels || []).filter(function (x) { return x.id !== l.id; }).map(function (x) { return x.id; }));
        });
      }
      els.labels.appendChild(c);
    });
  }

  // ---- title ----
  function renderTitle() {
    var t = state.title.trim();
    els.title.innerHTML = t ? markdownInline(t) : '';
    if (!t) els.title.appendChild(node('span', 'text-gray-400', 'Untitled'));
    els.title.classList.toggle('cursor-text', canEdit());
  }
  function editTitle() {
    if (!canEdit()) return;
    els.titleInput.value = state.title;
    els.title.classList.add('hidden');
    els.titleInput.classList.remove('hidden');
    els.titleInput.focus();
    els.titleInput.select();
  }
  function endTitle(commit) {
    if (els.titleInput.classList.contains('hidden')) return;
    els.titleInput.classList.add('hidden');
    els.title.classList.remove('hidden');
    if (commit) {
      var v = els.titleInput.value.replace(/[\r\n]+$/, '');
      if (v !== state.title) {
        state.title = v;
        scheduleSave();
      }
    }
    renderTitle();
  }

  // ---- body groups ----
  function buildGroups(lines) {
    var out = [];
    var i = 0, n = lines.length;
    while (i < n) {
      var l = lines[i], j = i + 1, kind = 'line';
      if (FENCE_OPEN.test(l)) {
        kind = 'fence';
        while (j < n && !FENCE_ONLY.test(lines[j])) j++;
        j = Math.min(j + 1, n);
      } else if (LIST_LINE.test(l)) {
        kind = 'list';
        while (j < n && lines[j].trim() !== '' && (LIST_LINE.test(lines[j]) || /^\s/.test(lines[j]))) j++;
      } else if (l.charAt(0) === '>') {
        kind = 'quote';
        while (j < n && lines[j].charAt(0) === '>') j++;
      } else if (l.charAt(0) === '|') {
        kind = 'table';
        while (j < n && lines[j].charAt(0) === '|') j++;
      }
      out.push({ start: i, end: j - 1, kind: kind });
      i = j;
    }
    return out;
  }
  function groupAt(line) {
    var gs = buildGroups(state.lines);
    for (var i = 0; i < gs.length; i++) if (line >= gs[i].start && line <= gs[i].end) return gs[i];
    return { start: line, end: line, kind: 'line' };
  }
  // Fences and tables are edited whole; every other line on its own.
  function rawRangeFor(line) {
    var g = groupAt(line);
    if (g.kind === 'fence' || g.kind === 'table') return { start: g.start, count: g.end - g.start + 1 };
    return { start: line, count: 1 };
  }

  function renderedBlock(a, b, kind) {
    var div = node('div', 'qv-note-block');
    div.dataset.start = a;
    div.dataset.end = b;
    div.dataset.kind = kind;
    div.innerHTML = markdown(state.lines.slice(a, b + 1).join('\n'));
    if (kind === 'list') {
      var items = [];
      for (var i = a; i <= b; i++) if (LIST_LINE.test(state.lines[i])) items.push(i);
      var lis = div.querySelectorAll('li');
      if (lis.length === items.length) for (var k = 0; k < lis.length; k++) lis[k].dataset.line = items[k];
    }
    return div;
  }

  function renderBody() {
    var keep = els.scroll.scrollTop;
    state.internal = true;
    els.body.textContent = '';
    state.ta = null;
    if (!state.lines.length) state.lines = [''];
    var raw = state.raw;
    var rs = raw ? raw.start : -1, re = raw ? raw.start + raw.count - 1 : -2;
    var placed = false;
    buildGroups(state.lines).forEach(function (g) {
      if (g.end < rs || g.start > re) { els.body.appendChild(renderedBlock(g.start, g.end, g.kind)); return; }
      if (g.start < rs) els.body.appendChild(renderedBlock(g.start, rs - 1, g.kind));
      if (!placed) { els.body.appendChild(rawBlock()); placed = true; }
      if (g.end > re) els.body.appendChild(renderedBlock(re + 1, g.end, g.kind));
    });
    if (raw && !placed) els.body.appendChild(rawBlock());
    var filler = node('div', 'qv-note-filler');
    filler.dataset.filler = '1';
    els.body.appendChild(filler);
    els.scroll.scrollTop = keep;
    state.internal = false;
  }

  function rawBlock() {
    var ta = node('textarea', 'qv-note-raw');
    ta.rows = 1;
    ta.spellcheck = true;
    ta.setAttribute('aria-label', 'Note line');
    ta.value = state.lines.slice(state.raw.start, state.raw.start + state.raw.count).join('\n');
    ta.addEventListener('input', onRawInput);
    ta.addEventListener('keydown', onRawKey);
    ta.addEventListener('blur', onRawBlur);
    ta.addEventListener('paste', onRawPaste);
    state.ta = ta;
    return ta;
  }
  function autosize(ta) {
    ta.style.height = 'auto';
    ta.style.height = ta.scrollHeight + 'px';
  }

  // Opens `line` raw with the caret at `caret` within that line ('end' for its end), or at
  // `blockOffset` within the whole raw block when given.
  function openLine(line, caret, blockOffset) {
    if (!canEdit()) return;
    line = Math.max(0, Math.min(line, state.lines.length - 1));
    state.raw = rawRangeFor(line);
    renderBody();
    var ta = state.ta;
    state.internal = true;
    ta.focus({ preventScroll: true });
    state.internal = false;
    autosize(ta);
    var offset = 0;
    for (var i = state.raw.start; i < line; i++) offset += state.lines[i].length + 1;
    var len = state.lines[line].length;
    offset += caret === 'end' ? len : Math.max(0, Math.min(caret || 0, len));
    if (blockOffset != null) offset = Math.max(0, Math.min(blockOffset, ta.value.length));
    ta.setSelectionRange(offset, offset);
    // Scroll only when the edited block is out of view.
    var r = ta.getBoundingClientRect(), v = els.scroll.getBoundingClientRect();
    if (r.top < v.top || r.bottom > v.bottom) ta.scrollIntoView({ block: 'nearest' });
  }

  function leaveRaw() {
    if (!state.raw) return;
    state.raw = null;
    renderBody();
    saveNow();
  }

  function syncRaw() {
    var ta = state.ta;
    var parts = ta.value.split('\n');
    Array.prototype.splice.apply(state.lines, [state.raw.start, state.raw.count].concat(parts));
    state.raw.count = parts.length;
    autosize(ta);
  }
  function onRawInput() {
    syncRaw();
    scheduleSave();
  }
  function onRawBlur() {
    if (state.internal || this !== state.ta) return;
    leaveRaw();
  }

  function replaceLines(start, count, parts) {
    Array.prototype.splice.apply(state.lines, [start, count].concat(parts));
    scheduleSave();
  }

  function onRawKey(e) {
    var ta = state.ta;
    if (e.isComposing) return;
    var s = ta.selectionStart, end = ta.selectionEnd, v = ta.value;
    var line = state.raw.start;
    var single = state.raw.count === 1;
    if (e.key === 'Escape') { e.preventDefault(); ta.blur(); return; }
    if (e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey) {
      e.preventDefault();
      ta.setRangeText('  ', s, end, 'end');
      onRawInput();
      return;
    }
    if (e.key === 'Enter' && !e.shiftKey && !e.ctrlKey && !e.metaKey && !e.altKey) {
      var g = groupAt(line);
      if (!single || g.kind === 'fence' || g.kind === 'table') return;  // a line break inside the block
      e.preventDefault();
      var before = v.slice(0, s), after = v.slice(end);
      var m = LIST_PARTS.exec(v);
      if (m) {
        var marker = /^\d+\.$/.test(m[2]) ? (parseInt(m[2], 10) + 1) + '.' : m[2];
        var prefix = m[1] + marker + ' ' + (m[4] ? '[ ] ' : '');
        if (after === '') {
          if (v.slice(m[0].length).trim() === '') {
            replaceLines(line, 1, ['']);  // an empty item ends the list
            openLine(line, 0);
            return;
          }
          replaceLines(line, 1, [before, prefix]);
          openLine(line + 1, 'end');
          return;
        }
        replaceLines(line, 1, [before, prefix + after]);
        openLine(line + 1, prefix.length);
        return;
      }
      replaceLines(line, 1, [before, after]);
      openLine(line + 1, 0);
      return;
    }
    if (e.key === 'Backspace' && s === end && single && line > 0) {
      if (v === '') {
        e.preventDefault();
        replaceLines(line, 1, []);
        openLine(line - 1, 'end');
        return;
      }
      if (s === 0) {
        e.preventDefault();
        var prev = state.lines[line - 1];
        replaceLines(line - 1, 2, [prev + v]);
        openLine(line - 1, prev.length);
        return;
      }
    }
    if (e.key === 'Backspace' && s === end && single && v === '' && state.lines.length > 1) {
      e.preventDefault();
      replaceLines(line, 1, []);
      openLine(line, 0);
      return;
    }
    if (e.key === 'ArrowUp' && !e.shiftKey && v.lastIndexOf('\n', s - 1) < 0 && state.raw.start > 0) {
      e.preventDefault();
      openLine(state.raw.start - 1, 'end');
      return;
    }
    if (e.key === 'ArrowDown' && !e.shiftKey && v.indexOf('\n', s) < 0 && state.raw.start + state.raw.count < state.lines.length) {
      e.preventDefault();
      openLine(state.raw.start + state.raw.count, 0);
    }
  }

  // Where a click fell, as a text offset inside `el` (null when the browser cannot tell).
  function clickOffset(el, x, y) {
    var range = document.caretRangeFromPoint ? document.caretRangeFromPoint(x, y) : null;
    if (!range || !el.contains(range.startContainer)) return null;
    var pre = document.createRange();
    pre.selectNodeContents(el);
    pre.setEnd(range.startContainer, range.startOffset);
    return pre.toString().length;
  }

  function onBodyMouseDown(e) {
    if (!canEdit() || e.button !== 0) return;
    if (e.target === state.ta) return;
    var link = e.target.closest('a[href]');
    if (link && (e.ctrlKey || e.metaKey)) return;  // the link opens instead
    if (e.target.closest('[data-filler]')) {
      e.preventDefault();
      var last = state.lines.length - 1;
      if (state.lines[last].trim() !== '') { replaceLines(last + 1, 0, ['']); last++; }
      openLine(last, 'end');
      return;
    }
    var block = e.target.closest('.qv-note-block');
    if (!block) return;
    e.preventDefault();
    var start = Number(block.dataset.start), end = Number(block.dataset.end);
    var line = start, el = block;
    var li = e.target.closest('li[data-line]');
    if (li && block.contains(li)) { line = Number(li.dataset.line); el = li; }
    else if (block.dataset.kind === 'quote' && end > start) {
      var r = block.getBoundingClientRect();
      line = start + Math.min(end - start, Math.max(0, Math.floor((e.clientY - r.top) / Math.max(1, r.height) * (end - start + 1))));
    }
    var off = clickOffset(el, e.clientX, e.clientY);
    var g = groupAt(line);
    if (g.kind === 'fence') {
      // The rendered code lacks the opening fence line: step over it.
      openLine(g.start, 0, off === null ? null : state.lines[g.start].length + 1 + off);
      return;
    }
    var caret = 'end';
    if (off !== null && g.kind !== 'table') {
      var text = state.lines[line];
      caret = Math.min(text.length, LINE_MARKUP.exec(text)[0].length + off);
    }
    openLine(line, caret);
  }

  // ---- pasting ----
  function onRawPaste(e) {
    var cd = e.clipboardData;
    if (!cd) return;
    var files = [];
    if (cd.items) {
      for (var i = 0; i < cd.items.length; i++) {
        var it = cd.items[i];
        if (it.kind === 'file' && /^image\//.test(it.type)) { var f = it.getAsFile(); if (f) files.push(f); }
      }
    }
    e.preventDefault();
    if (files.length) { pasteImages(files); return; }
    var text = cd.getData('text/plain');
    if (!text) return;
    var ta = state.ta;
    ta.setRangeText(text.replace(/\r\n?/g, '\n'), ta.selectionStart, ta.selectionEnd, 'end');
    onRawInput();
  }

  function imageText(name) {
    var t = String(name || '').replace(/[\[\]()]/g, '').trim();
    return t || 'image';
  }

  // One after another, so the lines land in paste order after the edited group.
  function pasteImages(files) {
    var note = state.note;
    var g = groupAt(state.raw ? state.raw.start : state.lines.length - 1);
    var at = g.end + 1;
    status('Uploading image…');
    var chain = Promise.resolve();
    files.forEach(function (file) {
      chain = chain.then(function () {
        var form = new FormData();
        form.append('file', file, file.name || 'pasted.png');
        return request('/api/notes/image', { method: 'POST', credentials: 'same-origin', body: form }).then(function (d) {
          if (state.note !== note || !d.url) throw new Error('');
          var caretLine = state.raw ? state.raw.start : null;
          var caretPos = state.ta ? state.ta.selectionStart : 0;
          replaceLines(at, 0, ['![' + imageText(file.name) + '](' + d.url + ')']);
          at++;
          if (caretLine !== null && state.raw) {
            renderBody();
            state.internal = true;
            state.ta.focus({ preventScroll: true });
            state.internal = false;
            autosize(state.ta);
            state.ta.setSelectionRange(caretPos, caretPos);
          } else renderBody();
        });
      });
    });
    chain.catch(function () {
      status('Image upload failed');
      toast('Image upload failed', 'error');
    });
  }

  // ---- saving ----
  function scheduleSave() {
    if (!canEdit()) return;
    var now = Date.now();
    if (state.lastEdit && now - state.lastEdit > SESSION_GAP_MS) { state.session = newToken(); state.sessionSaved = false; }
    state.lastEdit = now;
    state.dirty = true;
    status('Saving…');
    clearTimeout(state.timer);
    state.timer = setTimeout(saveNow, SAVE_DELAY_MS);
  }

  function postUpdate(payload) {
    var body = JSON.stringify(payload);
    return fetch('/api/notes/update', {
      method: 'POST', credentials: 'same-origin', cache: 'no-store', keepalive: body.length < KEEPALIVE_MAX,
      headers: { 'Content-Type': 'application/json' }, body: body
    });
  }

  function saveNow() {
    clearTimeout(state.timer);
    state.timer = 0;
    var note = state.note;
    if (!note || !state.dirty || !canEdit()) return;
    if (note.kind === 'sheet') { saveSheet(); return; }
    state.dirty = false;
    var payload = { id: note.id, title: state.title, body: state.lines.join('\n'), session: state.session };
    postUpdate(payload).then(function (r) {
      if (!r.ok) {
        if (state.note === note) { state.dirty = true; status('Save failed'); }
        return;
      }
      savedInto(note, payload.title, payload.body);
      if (state.note === note && !state.dirty) status('Saved');
    }, function () {
      if (state.note !== note) return;
      state.dirty = true;
      status('Save failed — retrying');
      clearTimeout(state.timer);
      state.timer = setTimeout(saveNow, RETRY_MS);
    });
  }

  function savedInto(note, title, body) {
    // The list shows what was saved; the server stores it with character references again.
    note.title = window.escapeHtml ? window.escapeHtml(title) : title;
    if (note.kind !== 'sheet') note.body = body.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
    else note.body = body;
    note.updated_at = new Date().toISOString();
    // The first save of an editing session adds a version; later ones refresh it.
    if (state.note === note && !state.sessionSaved) {
      state.sessionSaved = true;
      note.version_count = (note.version_count || 0) + 1;
      renderToolbar();
    }
    renderList();
  }

  function flush() {
    endTitle(true);
    if (state.note && state.note.kind === 'sheet') {
      if (state.sheet && state.sheet.isDirty && state.sheet.isDirty() && canEdit()) state.sheet.requestSave();
      else if (state.dirty) saveNow();
      return;
    }
    if (state.dirty) saveNow();
  }

  // ---- sheet notes ----
  function bytesToBase64(bytes) {
    var u8 = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    var out = '';
    for (var i = 0; i < u8.length; i += 0x8000) out += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(out);
  }

  function closeSheet() {
    clearTimeout(state.sheetTimer);
    if (state.sheet && state.sheet.destroy) state.sheet.destroy();
    state.sheet = null;
    els.sheet.textContent = '';
  }

  function openSheet(note) {
    els.body.classList.add('hidden');
    els.body.textContent = '';
    els.sheet.classList.remove('hidden');
    var body = String(note.body || '');
    state.sheetWasXlsx = body.indexOf('xlsx:b64:') === 0;
    if (isPhone()) { sheetPreview(note); return; }
    var name = decodeRefs(note.title).trim() || 'Sheet';
    if (window.__qvCellweaveMount) {
      var bytes = body;
      if (state.sheetWasXlsx) { try { bytes = atob(body.slice(9).replace(/\s+/g, '')); } catch (e) { bytes = body; } }
      state.sheet = window.__qvCellweaveMount(els.sheet, {
        body: bytes,
        name: name,
        editable: canEdit(),
        author: state.email,
        theme: document.documentElement.classList.contains('dark') ? 'dark' : 'light',
        onDirty: function (dirty) {
          if (state.note !== note) return;
          if (!dirty) { status('Saved'); return; }
          status('Unsaved changes');
          if (!canEdit()) return;
          clearTimeout(state.sheetTimer);
          var ctl = state.sheet;
          state.sheetTimer = setTimeout(function () { if (ctl && state.sheet === ctl) ctl.requestSave(); }, SHEET_AUTOSAVE_MS);
        },
        onSave: function (bytes) {
          if (state.note !== note || !canEdit()) return;
          storeSheet(note, 'xlsx:b64:' + bytesToBase64(bytes), 'xlsx');
        }
      });
      return;
    }
    if (state.sheetWasXlsx || !window.qvSheetGrid) { sheetPreview(note); return; }
    state.sheet = window.qvSheetGrid.mount(els.sheet, {
      csv: body,
      editable: canEdit(),
      onChange: function () {
        if (state.note !== note) return;
        state.dirty = true;
        status('Saving…');
        clearTimeout(state.timer);
        state.timer = setTimeout(saveNow, SAVE_DELAY_MS);
      }
    });
  }

  function sheetPreview(note) {
    var wrap = node('div', 'flex h-full flex-col');
    wrap.appendChild(node('p', 'border-b border-gray-200 bg-gray-50 px-4 py-2 text-xs text-gray-500', 'Read-only view — edit on the web app'));
    var frame = node('div', 'qv-note-md min-h-0 flex-1 overflow-auto p-4 text-sm');
    wrap.appendChild(frame);
    els.sheet.appendChild(wrap);
    fetch('/api/notes/sheet-preview?id=' + encodeURIComponent(note.id), { credentials: 'same-origin', cache: 'no-store' })
      .then(function (r) { return r.ok ? r.text() : ''; })
      .catch(function () { return ''; })
      .then(function (html) {
        frame.innerHTML = window.DOMPurify ? window.DOMPurify.sanitize(html || '') : '';
        if (!frame.textContent.trim()) frame.textContent = 'Sheet preview unavailable';
      });
  }

  function saveSheet() {
    var note = state.note;
    if (state.sheet && state.sheet.csv) { state.dirty = false; storeSheet(note, state.sheet.csv(), ''); return; }
    state.dirty = false;
    if (state.sheet && state.sheet.requestSave) state.sheet.requestSave();
  }

  function storeSheet(note, body, encoding) {
    var payload = { id: note.id, title: state.note === note ? state.title : decodeRefs(note.title), body: body, session: state.session };
    if (encoding) payload.encoding = encoding;
    var converted = encoding === 'xlsx' && !state.sheetWasXlsx;
    postUpdate(payload).then(function (r) {
      if (!r.ok) { if (state.note === note) status('Save failed'); return; }
      savedInto(note, payload.title, body);
      if (state.note !== note) return;
      if (encoding === 'xlsx') state.sheetWasXlsx = true;
      status(converted ? 'Converted + saved' : 'Saved');
    }, function () {
      if (state.note !== note) return;
      if (!encoding) {
        state.dirty = true;
        status('Save failed — retrying');
        clearTimeout(state.timer);
        state.timer = setTimeout(saveNow, RETRY_MS);
      } else status('Save failed');
    });
  }

  // ---- labels ----
  function setLabels(ids) {
    var note = state.note;
    flush();
    api('POST', '/api/notes/update', { id: note.id, label_ids: ids }).then(function () {
      note.labels = state.labels.filter(function (l) { return ids.indexOf(l.id) >= 0; });
      if (state.note === note) renderChips();
      renderList();
      if ($('note-assign-modal').classList.contains('hidden') === false) renderAssign();
    }).catch(function (e) { toast(e.message || 'Failed to update labels', 'error'); });
  }

  function renderAssign() {
    var box = $('note-assign-list');
    box.textContent = '';
    if (!state.labels.length) {
      box.appendChild(node('p', 'py-2 text-sm text-gray-500', 'No labels yet — create one from the sidebar.'));
      return;
    }
    var have = (state.note.labels || []).map(function (l) { return l.id; });
    state.labels.forEach(function (l) {
      var row = node('label', 'flex cursor-pointer items-center gap-3 rounded-lg px-2 py-1.5 hover:bg-gray-50');
      var cb = node('input', 'h-4 w-4 rounded border-gray-300');
      cb.type = 'checkbox';
      cb.checked = have.indexOf(l.id) >= 0;
      cb.addEventListener('change', function () {
        var ids = have.filter(function (x) { return x !== l.id; });
        if (cb.checked) ids.push(l.id);
        setLabels(ids);
      });
      var dot = node('span', 'h-2.5 w-2.5 rounded-full');
      dot.style.backgroundColor = l.color;
      row.appendChild(cb);
      row.appendChild(dot);
      row.appendChild(node('span', 'flex-1 truncate text-sm text-gray-800', l.name));
      box.appendChild(row);
    });
  }

  function openLabelModal() {
    var colour = LABEL_COLOURS[0];
    var input = $('note-label-name'), err = $('note-label-error'), sw = $('note-label-swatches');
    input.value = '';
    err.classList.add('hidden');
    function paint() {
      sw.textContent = '';
      LABEL_COLOURS.forEach(function (c) {
        var b = node('button', 'qv-swatch');
        b.type = 'button';
        b.style.backgroundColor = c;
        b.setAttribute('role', 'radio');
        b.setAttribute('aria-label', c);
        b.setAttribute('aria-checked', c === colour ? 'true' : 'false');
        b.addEventListener('click', function () { colour = c; paint(); });
        sw.appendChild(b);
      });
    }
    paint();
    $('note-label-create').onclick = function () {
      var name = input.value.trim();
      if (!name) { err.textContent = 'Name required'; err.classList.remove('hidden'); input.focus(); return; }
      api('POST', '/api/notes/labels/create', { name: name, color: colour }).then(function () { location.reload(); })
        .catch(function (e) { err.textContent = e.message || 'Failed to create label'; err.classList.remove('hidden'); });
    };
    $('note-label-modal').classList.remove('hidden');
    input.focus();
  }

  // ---- history ----
  function previewVersion(v) {
    var box = $('note-history-preview');
    box.textContent = '';
    if (!v) return;
    if (state.note.kind === 'sheet') {
      // The server reads workbooks: its table of the version's first 25 rows.
      var url = '/api/notes/sheet-preview?id=' + encodeURIComponent(state.note.id) + '&version=' + encodeURIComponent(v.id);
      fetch(url, { credentials: 'same-origin', cache: 'no-store' })
        .then(function (r) { return r.ok ? r.text() : ''; })
        .catch(function () { return ''; })
        .then(function (html) {
          if (state.version !== v) return;
          box.innerHTML = window.DOMPurify ? window.DOMPurify.sanitize(html || '') : '';
          if (!box.textContent.trim()) box.textContent = 'Sheet preview unavailable';
        });
      return;
    }
    var title = decodeRefs(v.title).trim();
    if (title) box.appendChild(node('h1', '', title));
    var div = node('div', '');
    div.innerHTML = markdown(decodeRefs(v.body));
    box.appendChild(div);
  }

  function openHistory() {
    flush();
    var note = state.note;
    var list = $('note-history-list');
    var restore = $('note-history-restore');
    list.textContent = '';
    $('note-history-preview').textContent = '';
    restore.classList.add('hidden');
    state.version = null;
    $('note-history-modal').classList.remove('hidden');
    api('GET', '/api/notes/versions?id=' + encodeURIComponent(note.id)).then(function (d) {
      var versions = (d.versions || []).slice().sort(function (a, b) {
        return (new Date(b.created_at) - new Date(a.created_at)) || (b.id - a.id);
      }).slice(0, 100);
      if (!versions.length) {
        list.appendChild(node('li', 'px-2 py-3 text-sm text-gray-500', 'No versions yet — every save creates one.'));
        return;
      }
      var buttons = [];
      function choose(v, b) {
        state.version = v;
        buttons.forEach(function (x) { x.classList.toggle('qv-current', x === b); });
        previewVersion(v);
      }
      versions.forEach(function (v) {
        var li = node('li', '');
        var b = node('button', 'qv-history-item w-full rounded-lg px-3 py-2 text-left hover:bg-gray-50');
        b.type = 'button';
        var head = node('div', 'flex items-center gap-2');
        head.appendChild(node('span', 'min-w-0 flex-1 truncate text-sm font-medium text-gray-900',
          note.kind === 'sheet' ? (strip(decodeRefs(v.title)) || 'Untitled sheet') : (strip(decodeRefs(v.title)) || 'Untitled')));
        if (v.session === 'restore') head.appendChild(node('span', 'rounded-full bg-amber-100 px-1.5 text-[10px] font-medium text-amber-800', 'restore'));
        b.appendChild(head);
        var d2 = new Date(v.created_at);
        b.appendChild(node('p', 'text-[11px] text-gray-400', isNaN(d2) ? '' : d2.toLocaleString()));
        if (note.kind !== 'sheet') {
          var snip = strip(decodeRefs(v.body).split('\n').map(strip).join(' ')).slice(0, 100);
          if (snip) b.appendChild(node('p', 'mt-0.5 truncate text-xs text-gray-500', snip));
        }
        b.addEventListener('click', function () { choose(v, b); });
        buttons.push(b);
        li.appendChild(b);
        list.appendChild(li);
      });
      choose(versions[0], buttons[0]);
      if (canEdit()) restore.classList.remove('hidden');
    }).catch(function (e) {
      list.appendChild(node('li', 'px-2 py-3 text-sm text-red-600', e.message || 'Could not load versions'));
    });
    restore.onclick = function () {
      if (!state.version) return;
      api('POST', '/api/notes/restore-version', { note_id: note.id, version_id: state.version.id })
        .then(function () { location.reload(); })
        .catch(function () { toast('Restore failed', 'error'); });
    };
  }

  // ---- sharing ----
  function openShare() {
    flush();
    var note = state.note;
    var people = [];
    var everyone = $('note-share-everyone'), everyoneAccess = $('note-share-everyone-access');
    var email = $('note-share-email'), err = $('note-share-error'), list = $('note-share-people');
    everyone.checked = false;
    everyoneAccess.value = 'view';
    email.value = '';
    err.classList.add('hidden');
    list.textContent = '';
    function showError(text) { err.textContent = text; err.classList.remove('hidden'); }
    function paint() {
      list.textContent = '';
      if (!people.length) { list.appendChild(node('li', 'px-1 py-2 text-sm text-gray-500', 'Not shared with anyone yet.')); return; }
      people.forEach(function (p) {
        var li = node('li', 'flex items-center gap-2 rounded-lg px-2 py-1.5');
        var av = node('span', 'flex h-7 w-7 shrink-0 items-center justify-center rounded-full bg-gray-200 text-[11px] font-semibold text-gray-700', p.shared_with.slice(0, 1).toUpperCase());
        li.appendChild(av);
        li.appendChild(node('span', 'min-w-0 flex-1 truncate text-sm text-gray-800', p.shared_with));
        var sel = node('select', 'qv-input rounded-md border border-gray-300 px-2 py-1 text-xs');
        sel.setAttribute('aria-label', 'Access of ' + p.shared_with);
        sel.dataset.user = p.shared_with;
        [['view', 'Can view'], ['edit', 'Can edit']].forEach(function (o) {
          var opt = node('option', '', o[1]);
          opt.value = o[0];
          sel.appendChild(opt);
        });
        sel.value = p.can_edit ? 'edit' : 'view';
        sel.addEventListener('change', function () { p.can_edit = sel.value === 'edit'; });
        li.appendChild(sel);
        var rm = node('button', 'rounded p-1 text-gray-400 hover:bg-gray-100 hover:text-red-600', '×');
        rm.type = 'button';
        rm.setAttribute('aria-label', 'Remove ' + p.shared_with);
        rm.addEventListener('click', function () { people = people.filter(function (x) { return x !== p; }); paint(); });
        li.appendChild(rm);
        list.appendChild(li);
      });
    }
    function add() {
      var v = email.value.trim().toLowerCase();
      err.classList.add('hidden');
      if (!/^\S+@\S+\.\S+$/.test(v)) { showError('Enter a valid email address'); return; }
      if (v === String(state.email).toLowerCase()) { showError('That’s you — you already own this note'); return; }
      if (!people.some(function (p) { return p.shared_with === v; })) people.push({ shared_with: v, can_edit: false });
      email.value = '';
      paint();
    }
    $('note-share-add').onclick = add;
    email.onkeydown = function (e) { if (e.key === 'Enter') { e.preventDefault(); add(); } };
    $('note-share-modal').classList.remove('hidden');
    api('GET', '/api/notes/shares?id=' + encodeURIComponent(note.id)).then(function (d) {
      (d.shares || []).forEach(function (s) {
        if (s.shared_with === '*') { everyone.checked = true; everyoneAccess.value = s.can_edit ? 'edit' : 'view'; }
        else people.push({ shared_with: s.shared_with, can_edit: !!s.can_edit });
      });
      var dl = $('note-share-accounts');
      dl.textContent = '';
      (d.users || []).forEach(function (u) {
        var addr = typeof u === 'string' ? u : (u && u.email) || '';
        if (addr) { var o = node('option', ''); o.value = addr; dl.appendChild(o); }
      });
      paint();
    }).catch(function () { showError('Could not load sharing info'); paint(); });
    $('note-share-save').onclick = function () {
      var shares = people.map(function (p) { return { shared_with: p.shared_with, can_edit: p.can_edit }; });
      if (everyone.checked) shares.unshift({ shared_with: '*', can_edit: everyoneAccess.value === 'edit' });
      api('POST', '/api/notes/set-shares', { id: note.id, shares: shares }).then(function () {
        note.shared = shares.length > 0;
        $('note-share-modal').classList.add('hidden');
        toast('Sharing updated');
        if (state.note === note) renderToolbar();
        renderList();
      }).catch(function (e) { showError(e.message || 'Failed to save sharing'); });
    };
  }

  // ---- create and delete ----
  function create(kind) {
    flush();
    var folder = Number(new URLSearchParams(location.search).get('folder')) || 0;
    api('POST', '/api/notes/create' + (folder ? '?folder_id=' + folder : ''), { title: '', body: '', kind: kind })
      .then(function (d) {
        var q = new URLSearchParams(location.search);
        var out = new URLSearchParams();
        if (q.get('label')) out.set('label', q.get('label'));
        if (folder) out.set('folder', folder);
        out.set('id', d.id);
        location.href = '/notes?' + out.toString();
      })
      .catch(function (e) { toast(e.message || 'Failed to create note', 'error'); });
  }

  function remove() {
    var note = state.note;
    if (!note || !note.is_owner) return;
    window.showConfirmModal('Delete this note and all its versions? This cannot be undone.', function () {
      clearTimeout(state.timer);
      state.dirty = false;
      api('POST', '/api/notes/delete?id=' + encodeURIComponent(note.id)).then(function () { location.href = '/notes'; })
        .catch(function () { toast('Delete failed', 'error'); });
    });
  }

  function backToList() {
    flush();
    closeSheet();
    state.note = null;
    state.raw = null;
    history.replaceState(null, '', queryKeep());
    els.listCol.classList.remove('hidden');
    els.noteCol.classList.add('hidden');
    els.noteCol.classList.remove('flex');
    renderList();
  }

  // ---- start ----
  function start() {
    var page = $('notes-page');
    if (!page || page.dataset.ready) return;
    page.dataset.ready = '1';
    els = {
      listCol: $('notes-list-col'), noteCol: $('note-col'), count: $('notes-count'), list: $('notes-list'),
      listEmpty: $('notes-list-empty'), empty: $('note-empty'), editor: $('note-editor'), title: $('note-title'),
      titleInput: $('note-title-input'), labels: $('note-labels'), addLabel: $('note-add-label'), status: $('note-status'),
      share: $('note-share'), history: $('note-history'), del: $('note-delete'), banner: $('note-banner'),
      scroll: $('note-scroll'), body: $('note-body'), sheet: $('note-sheet')
    };
    state.notes = readJSON('notes-data', []);
    state.labels = readJSON('note-labels-data', []);
    state.folders = readJSON('note-folders-data', []);
    state.email = window.__quorvaneEmail || '';

    els.body.addEventListener('mousedown', onBodyMouseDown);
    els.title.addEventListener('click', function (e) { if (!e.target.closest('a')) editTitle(); });
    els.titleInput.addEventListener('keydown', function (e) {
      if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); endTitle(true); }
      else if (e.key === 'Escape') { e.preventDefault(); endTitle(false); }
    });
    els.titleInput.addEventListener('blur', function () { endTitle(true); });
    els.addLabel.addEventListener('click', function () { flush(); renderAssign(); $('note-assign-modal').classList.remove('hidden'); });
    els.history.addEventListener('click', openHistory);
    els.share.addEventListener('click', openShare);
    els.del.addEventListener('click', remove);
    $('note-back').addEventListener('click', backToList);
    $('notes-new-note').addEventListener('click', function () { create('note'); });
    $('notes-new-sheet').addEventListener('click', function () { create('sheet'); });
    document.querySelectorAll('#notes-page [data-close]').forEach(function (b) {
      b.addEventListener('click', function () { $(b.dataset.close).classList.add('hidden'); });
    });
    document.addEventListener('keydown', function (e) {
      if (e.key !== 'Escape') return;
      document.querySelectorAll('#notes-page .qv-modal:not(.hidden)').forEach(function (m) { m.classList.add('hidden'); });
    });
    window.addEventListener('pagehide', flush);
    window.addEventListener('beforeunload', flush);
    window.noteNew = function () { create('note'); };
    window.openNoteLabelModal = openLabelModal;

    renderList();
    var q = new URLSearchParams(location.search);
    var wanted = Number(q.get('id')) || 0;
    var found = null;
    state.notes.forEach(function (n) { if (n.id === wanted) found = n; });
    if (found) openNote(found);
    else if (wanted) {
      api('GET', '/api/notes/get?id=' + wanted).then(function (n) {
        if (!n || !n.id) throw new Error('');
        state.notes.push(n);
        openNote(n);
      }).catch(function () { showEditorColumn(false); });
    } else if (state.notes.length && !isPhone()) openNote(state.notes[0]);
    else showEditorColumn(false);
  }

  window.qvNotes = {
    api: api,
    request: request,
    toast: toast,
    flush: flush,
    folders: function () { return state.folders; },
    currentFolder: function () { return Number(new URLSearchParams(location.search).get('folder')) || 0; }
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
