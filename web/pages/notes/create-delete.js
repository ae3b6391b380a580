// The notes page: creating and deleting notes, and going back to the list.

import { queryKeep, state } from './state.js';
import { els, toast } from './page.js';
import { api } from './api.js';
import { renderList } from './view.js';
import { flush } from './flush.js';
import { closeSheet } from './sheet.js';

export function create(kind) {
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

export function remove() {
  var note = state.note;
  if (!note || !note.is_owner) return;
  window.showConfirmModal('Delete this note and all its versions? This cannot be undone.', function () {
    clearTimeout(state.timer);
    state.dirty = false;
    api('POST', '/api/notes/delete?id=' + encodeURIComponent(note.id)).then(function () { location.href = '/notes'; })
      .catch(function () { toast('Delete failed', 'error'); });
  });
}

export function backToList() {
  flush();
  closeSheet();
  state.note = null;
  state.raw = null;
  history.replaceState(null, '', queryKeep(location.search));
  els.listCol.classList.remove('hidden');
  els.noteCol.classList.add('hidden');
  els.noteCol.classList.remove('flex');
  renderList();
}
