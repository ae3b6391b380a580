// The notes page: saving, with editing sessions, retries, and sheets stored as CSV or workbook.

import { RETRY_MS, SAVE_DELAY_MS, SESSION_GAP_MS, canEdit, decodeRefs, newToken, state, takeSaved } from './state.js';
import { status } from './page.js';
import { postUpdate } from './api.js';
import { renderList, renderToolbar } from './view.js';

export function scheduleSave() {
  if (!canEdit()) return;
  var now = Date.now();
  if (state.lastEdit && now - state.lastEdit > SESSION_GAP_MS) { state.session = newToken(); state.sessionSaved = false; }
  state.lastEdit = now;
  state.dirty = true;
  status('Saving…');
  clearTimeout(state.timer);
  state.timer = setTimeout(saveNow, SAVE_DELAY_MS);
}

export function saveNow() {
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
  if (takeSaved(note, title, body, window.escapeHtml)) renderToolbar();
  renderList();
}

function saveSheet() {
  var note = state.note;
  if (state.sheet && state.sheet.csv) { state.dirty = false; storeSheet(note, state.sheet.csv(), ''); return; }
  state.dirty = false;
  if (state.sheet && state.sheet.requestSave) state.sheet.requestSave();
}

// encoding: '' for CSV, 'xlsx' for a workbook's bytes.
export function storeSheet(note, body, encoding) {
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
