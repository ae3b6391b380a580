// The notes page: opening a note in the editor column.

import { canEdit, decodeRefs, newToken, state } from './state.js';
import { els, status } from './page.js';
import { renderList, renderTitle, renderToolbar, showEditorColumn } from './view.js';
import { flush } from './flush.js';
import { redraw } from './editor.js';
import { closeSheet, openSheet } from './sheet.js';
import { renderLabelChips } from './labels.js';

export function openNote(note) {
  flush();
  closeSheet();
  state.note = note;
  state.session = newToken();
  state.sessionSaved = false;
  state.lastEdit = 0;
  state.dirty = false;
  state.raw = null;
  state.title = decodeRefs(note.title);
  state.lines = note.kind === 'sheet' ? [] : decodeRefs(note.body).split('\n');
  clearTimeout(state.timer);
  showEditorColumn(true);
  renderTitle();
  renderToolbar();
  renderLabelChips();
  status(canEdit() ? '' : 'Read-only');
  if (note.kind === 'sheet') openSheet(note);
  else {
    els.body.classList.remove('hidden');
    els.sheet.classList.add('hidden');
    els.body.classList.toggle('qv-note-editable', canEdit());
    redraw();
    els.scroll.scrollTop = 0;
  }
  renderList();
}
