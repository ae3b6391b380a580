// The notes page: a note's versions and restoring one.

import { el as node } from '../shared/dom.js';
import { canEdit, decodeRefs, newestVersions, state, strip } from './state.js';
import { $, markdown, toast } from './page.js';
import { api, sheetPreview } from './api.js';
import { showPreview } from './view.js';
import { flush } from './flush.js';

function previewVersion(v) {
  var box = $('note-history-preview');
  box.textContent = '';
  if (!v) return;
  if (state.note.kind === 'sheet') {
    // The server reads workbooks: its table of the version's first 25 rows.
    sheetPreview(state.note.id, v.id).then(function (html) {
      if (state.version !== v) return;
      showPreview(box, html);
    });
    return;
  }
  var title = decodeRefs(v.title).trim();
  if (title) box.appendChild(node('h1', '', title));
  var div = node('div', '');
  div.innerHTML = markdown(decodeRefs(v.body));
  box.appendChild(div);
}

export function openHistory() {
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
    var versions = newestVersions(d.versions);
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
