// The notes page's body editor: the line being edited shows its source in a box, everything
// else shows rendered; keys split and join lines, a click opens the line under it, and pasted
// images are uploaded into lines of their own.

import { el as node } from '../shared/dom.js';
import { LINE_MARKUP, canEdit, groupAt, imageText, rawRangeFor, spliceLines, splitAtEnter, state } from './state.js';
import { els, status, toast } from './page.js';
import { api } from './api.js';
import { autosize, renderBody } from './view.js';
import { saveNow, scheduleSave } from './save.js';

// The body drawn again, with the raw lines in a new box.
export function redraw() { renderBody(rawBlock); }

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

// Opens `line` raw with the caret at `caret` within that line ('end' for its end), or at
// `blockOffset` within the whole raw block when given.
function openLine(line, caret, blockOffset) {
  if (!canEdit()) return;
  line = Math.max(0, Math.min(line, state.lines.length - 1));
  state.raw = rawRangeFor(line);
  redraw();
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
  redraw();
  saveNow();
}

function syncRaw() {
  var ta = state.ta;
  var parts = ta.value.split('\n');
  spliceLines(state.raw.start, state.raw.count, parts);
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
  spliceLines(start, count, parts);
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
    var split = splitAtEnter(v, s, end);
    replaceLines(line, 1, split.parts);
    openLine(line + split.at, split.caret);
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
      // The paste names its note: only then may the note's readers load the image.
      form.append('note_id', String(note.id));
      return api('POST', '/api/notes/image', form).then(function (d) {
        if (state.note !== note || !d.url) throw new Error('');
        var caretLine = state.raw ? state.raw.start : null;
        var caretPos = state.ta ? state.ta.selectionStart : 0;
        replaceLines(at, 0, ['![' + imageText(file.name) + '](' + d.url + ')']);
        at++;
        if (caretLine !== null && state.raw) {
          redraw();
          state.internal = true;
          state.ta.focus({ preventScroll: true });
          state.internal = false;
          autosize(state.ta);
          state.ta.setSelectionRange(caretPos, caretPos);
        } else redraw();
      });
    });
  });
  chain.catch(function () {
    status('Image upload failed');
    toast('Image upload failed', 'error');
  });
}
