// The notes page: sheet notes, opened in the grid, previewed and saved.

import { el as node } from '../shared/dom.js';
import { RETRY_MS, SAVE_DELAY_MS, SHEET_AUTOSAVE_MS, els, state } from './core.js';
import { decodeRefs, isPhone, status } from './helpers.js';
import { canEdit } from './open-note.js';
import { postUpdate, saveNow, savedInto } from './save.js';

function bytesToBase64(bytes) {
  var u8 = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  var out = '';
  for (var i = 0; i < u8.length; i += 0x8000) out += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
  return btoa(out);
}

export function closeSheet() {
  clearTimeout(state.sheetTimer);
  if (state.sheet && state.sheet.destroy) state.sheet.destroy();
  state.sheet = null;
  els.sheet.textContent = '';
}

export function openSheet(note) {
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

export function saveSheet() {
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
