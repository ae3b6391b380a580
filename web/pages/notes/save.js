// The notes page: saving, with editing sessions, retries and the last save as the page leaves.

import { KEEPALIVE_MAX, RETRY_MS, SAVE_DELAY_MS, SESSION_GAP_MS, state } from './core.js';
import { newToken, status } from './helpers.js';
import { renderList } from './list.js';
import { canEdit, renderToolbar } from './open-note.js';
import { endTitle } from './title.js';
import { saveSheet } from './sheet.js';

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

export function postUpdate(payload) {
  var body = JSON.stringify(payload);
  return fetch('/api/notes/update', {
    method: 'POST', credentials: 'same-origin', cache: 'no-store', keepalive: body.length < KEEPALIVE_MAX,
    headers: { 'Content-Type': 'application/json' }, body: body
  });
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

export function savedInto(note, title, body) {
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

export function flush() {
  endTitle(true);
  if (state.note && state.note.kind === 'sheet') {
    if (state.sheet && state.sheet.isDirty && state.sheet.isDirty() && canEdit()) state.sheet.requestSave();
    else if (state.dirty) saveNow();
    return;
  }
  if (state.dirty) saveNow();
}
