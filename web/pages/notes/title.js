// The notes page: the note's title, shown rendered and edited in place.

import { el as node } from '../shared/dom.js';
import { els, state } from './core.js';
import { $, markdownInline } from './helpers.js';
import { canEdit } from './open-note.js';
import { scheduleSave } from './save.js';

export function renderTitle() {
  var t = state.title.trim();
  els.title.innerHTML = t ? markdownInline(t) : '';
  if (!t) els.title.appendChild(node('span', 'text-gray-400', 'Untitled'));
  els.title.classList.toggle('cursor-text', canEdit());
}
export function editTitle() {
  if (!canEdit()) return;
  els.titleInput.value = state.title;
  els.title.classList.add('hidden');
  els.titleInput.classList.remove('hidden');
  els.titleInput.focus();
  els.titleInput.select();
}
export function endTitle(commit) {
  if (els.titleInput.classList.contains('hidden')) return;
  els.titleInput.classList.add('hidden');
  els.title.classList.remove('hidden');
  if (commit) {
    var v = els.titleInput.value.replace(/[\r\n]+$/, '');
    if (v !== state.title) {
      state.title = v;
      scheduleSave();
    }
  }
  renderTitle();
}
