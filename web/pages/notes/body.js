// The notes page: the body as groups of lines, each shown rendered except the one being edited.

import { el as node } from '../shared/dom.js';
import { FENCE_ONLY, FENCE_OPEN, LINE_MARKUP, LIST_LINE, LIST_PARTS, els, state } from './core.js';
import { markdown } from './helpers.js';
import { canEdit } from './open-note.js';
import { onRawPaste } from './paste.js';
import { saveNow, scheduleSave } from './save.js';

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
export function groupAt(line) {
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

export function renderBody() {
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
export function autosize(ta) {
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
export function onRawInput() {
  syncRaw();
  scheduleSave();
}
function onRawBlur() {
  if (state.internal || this !== state.ta) return;
  leaveRaw();
}

export function replaceLines(start, count, parts) {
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

export function onBodyMouseDown(e) {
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
