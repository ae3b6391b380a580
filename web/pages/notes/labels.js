// The notes page: labels and their assignment.

import { el as node } from '../shared/dom.js';
import { LABEL_COLOURS, labelIdsWith, state } from './state.js';
import { $, toast } from './page.js';
import { api } from './api.js';
import { renderChips, renderList } from './view.js';
import { flush } from './flush.js';

function setLabels(ids) {
  var note = state.note;
  flush();
  api('POST', '/api/notes/update', { id: note.id, label_ids: ids }).then(function () {
    note.labels = state.labels.filter(function (l) { return ids.indexOf(l.id) >= 0; });
    if (state.note === note) renderChips(removeLabel);
    renderList();
    if ($('note-assign-modal').classList.contains('hidden') === false) renderAssign();
  }).catch(function (e) { toast(e.message || 'Failed to update labels', 'error'); });
}

// The open note's chips, each taking its label off by a click.
export function renderLabelChips() { renderChips(removeLabel); }
function removeLabel(l) {
  setLabels((state.note.labels || []).filter(function (x) { return x.id !== l.id; }).map(function (x) { return x.id; }));
}

export function renderAssign() {
  var box = $('note-assign-list');
  box.textContent = '';
  if (!state.labels.length) {
    box.appendChild(node('p', 'py-2 text-sm text-gray-500', 'No labels yet — create one from the sidebar.'));
    return;
  }
  var have = (state.note.labels || []).map(function (l) { return l.id; });
  state.labels.forEach(function (l) {
    var row = node('label', 'flex cursor-pointer items-center gap-3 rounded-lg px-2 py-1.5 hover:bg-gray-50');
    var cb = node('input', 'h-4 w-4 rounded border-gray-300');
    cb.type = 'checkbox';
    cb.checked = have.indexOf(l.id) >= 0;
    cb.addEventListener('change', function () {
      setLabels(labelIdsWith(have, l.id, cb.checked));
    });
    var dot = node('span', 'h-2.5 w-2.5 rounded-full');
    dot.style.backgroundColor = l.color;
    row.appendChild(cb);
    row.appendChild(dot);
    row.appendChild(node('span', 'flex-1 truncate text-sm text-gray-800', l.name));
    box.appendChild(row);
  });
}

export function openLabelModal() {
  var colour = LABEL_COLOURS[0];
  var input = $('note-label-name'), err = $('note-label-error'), sw = $('note-label-swatches');
  input.value = '';
  err.classList.add('hidden');
  function paint() {
    sw.textContent = '';
    LABEL_COLOURS.forEach(function (c) {
      var b = node('button', 'qv-swatch');
      b.type = 'button';
      b.style.backgroundColor = c;
      b.setAttribute('role', 'radio');
      b.setAttribute('aria-label', c);
      b.setAttribute('aria-checked', c === colour ? 'true' : 'false');
      b.addEventListener('click', function () { colour = c; paint(); });
      sw.appendChild(b);
    });
  }
  paint();
  $('note-label-create').onclick = function () {
    var name = input.value.trim();
    if (!name) { err.textContent = 'Name required'; err.classList.remove('hidden'); input.focus(); return; }
    api('POST', '/api/notes/labels/create', { name: name, color: colour }).then(function () { location.reload(); })
      .catch(function (e) { err.textContent = e.message || 'Failed to create label'; err.classList.remove('hidden'); });
  };
  $('note-label-modal').classList.remove('hidden');
  input.focus();
}
