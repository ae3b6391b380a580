// The notes page: sharing a note.

import { el as node } from '../shared/dom.js';
import { addPerson, sharesOf, state } from './state.js';
import { $, toast } from './page.js';
import { api } from './api.js';
import { renderList, renderToolbar } from './view.js';
import { flush } from './flush.js';

export function openShare() {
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
    err.classList.add('hidden');
    var refusal = addPerson(people, email.value);
    if (refusal) { showError(refusal); return; }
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
    var shares = sharesOf(people, everyone.checked, everyoneAccess.value === 'edit');
    api('POST', '/api/notes/set-shares', { id: note.id, shares: shares }).then(function () {
      note.shared = shares.length > 0;
      $('note-share-modal').classList.add('hidden');
      toast('Sharing updated');
      if (state.note === note) renderToolbar();
      renderList();
    }).catch(function (e) { showError(e.message || 'Failed to save sharing'); });
  };
}
