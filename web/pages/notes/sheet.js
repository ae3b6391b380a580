// The notes page: sheet notes, opened in the grid or, on phones and without the grid, previewed.

import { el as node } from '../shared/dom.js';
import { SAVE_DELAY_MS, SHEET_AUTOSAVE_MS, canEdit, decodeRefs, state } from './state.js';
import { els, isPhone, status } from './page.js';
import { sheetPreview as fetchPreview } from './api.js';
import { showPreview } from './view.js';
import { saveNow, storeSheet } from './save.js';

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
  fetchPreview(note.id).then(function (html) { showPreview(frame, html); });
}
