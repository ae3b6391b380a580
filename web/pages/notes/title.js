// The notes page: the note's title, edited in place.

import { canEdit, state } from './state.js';
import { els } from './page.js';
import { renderTitle } from './view.js';
import { scheduleSave } from './save.js';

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
