// The file viewer's sheets: the spreadsheet engine with autosave and, for a shared sheet, the
// live relay with the others editing; phones get the server's read-only preview.

import { SHEET_AUTOSAVE_MS, peersText, sheet, sheetUpdate, state } from './viewer-state.js';
import { api, cfg, els, id, notice, show, status } from './viewer-page.js';

function isPhone() { return !!(window.matchMedia && window.matchMedia('(max-width: 640px)').matches); }

function showPeers(peers) {
  var text = peersText(peers);
  els.peersText.textContent = text;
  els.peers.classList.toggle('hidden', !text);
  els.peers.classList.toggle('inline-flex', !!text);
}

// Asks the engine for its bytes once the user's own commands are acknowledged, so the log
// position saved with the body is one the body holds.
export function saveSheet() {
  if (!sheet.ctrl || !state.editable) return;
  clearTimeout(state.autosave);
  if (sheet.saving) { sheet.again = true; return; }
  sheet.saving = true;
  status('Saving…');
  var idle = sheet.relay ? sheet.relay.whenIdle() : Promise.resolve(null);
  idle.then(function (seq) {
    sheet.seq = sheet.relay ? seq : null;
    return sheet.ctrl.requestSave();
  }).then(function (bytes) {
    // The bytes arrive through onSave as well; nothing came: nothing to save.
    if (!bytes) { sheet.seq = null; finishSheetSave(); status(state.dirty ? 'Unsaved changes' : ''); }
  });
}

function finishSheetSave() {
  sheet.saving = false;
  if (sheet.again) { sheet.again = false; saveSheet(); }
}

function storeSheet(bytes) {
  api('POST', '/api/files/update', sheetUpdate(id, els.name.value, bytes)).then(function () {
    state.dirty = false;
    els.notice.classList.add('hidden');
    status(sheet.converted ? 'Converted + saved' : 'Saved');
  }).catch(function (e) {
    notice('Save failed: ' + e.message);
    status('Save failed');
  }).then(finishSheetSave);
}

function openSheetEditor(f) {
  var body = String(f.body || '');
  var editable = !!f.can_edit;
  state.editable = editable;
  sheet.converted = body.indexOf('xlsx:b64:') !== 0;
  els.name.readOnly = !editable;
  // The engine's toolbar has its own Save; a reader's engine has none and says read only.
  els.save.classList.add('hidden');
  if (!editable) status('Read-only');
  els.sheetEditor.classList.remove('hidden');
  els.name.addEventListener('input', function () {
    if (!editable) return;
    state.dirty = true;
    status('Unsaved changes');
    clearTimeout(state.autosave);
    state.autosave = setTimeout(saveSheet, SHEET_AUTOSAVE_MS);
  });
  sheet.ctrl = window.__qvCellweaveMount(els.sheetEditor, {
    body: body,
    name: f.name || 'Sheet',
    editable: editable,
    author: cfg.email || '',
    theme: document.documentElement.classList.contains('dark') ? 'dark' : 'light',
    onDirty: function (dirty) {
      if (!dirty) { if (!sheet.saving) status('Saved'); return; }
      state.dirty = true;
      status('Unsaved changes');
      if (!editable) return;
      clearTimeout(state.autosave);
      state.autosave = setTimeout(saveSheet, SHEET_AUTOSAVE_MS);
    },
    onSave: function (bytes) {
      if (!editable || !bytes) return;
      // Saved from inside the engine: asked for again once the relay has caught up.
      if (!sheet.saving) return saveSheet();
      storeSheet(bytes);
    },
    onCommands: function (commands) { if (sheet.relay) sheet.relay.emit(commands); }
  });
  if (editable && f.shared && window.__qvCellweaveRelay) {
    sheet.relay = window.__qvCellweaveRelay(sheet.ctrl, id, cfg.email || '', {
      after: f.relay_seq || 0,
      onPresence: showPeers,
      onOffline: function () { status('Offline — retrying'); }
    });
    window.addEventListener('pagehide', function () { if (sheet.relay) sheet.relay.disconnect(); });
  }
}

export function openSheet(f) {
  if (!isPhone() && window.__qvCellweaveMount) return openSheetEditor(f);
  show(els.sheet);
  fetch('/api/files/preview?id=' + encodeURIComponent(id), { credentials: 'same-origin', cache: 'no-store' })
    .then(function (r) { return r.ok ? r.text() : ''; })
    .then(function (html) {
      els.sheetTable.innerHTML = window.DOMPurify.sanitize(html || '<p>Preview unavailable</p>');
    });
}
