// The notes page: what is being edited saved now, before the page moves on (another note, a
// dialog, leaving).

import { canEdit, state } from './state.js';
import { saveNow } from './save.js';
import { endTitle } from './title.js';

export function flush() {
  endTitle(true);
  if (state.note && state.note.kind === 'sheet') {
    if (state.sheet && state.sheet.isDirty && state.sheet.isDirty() && canEdit()) state.sheet.requestSave();
    else if (state.dirty) saveNow();
    return;
  }
  if (state.dirty) saveNow();
}
