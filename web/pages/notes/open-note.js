// The notes page: opening a note, its toolbar, chips and who may edit it.

import { el as node } from '../shared/dom.js';
import { els, state } from './core.js';
import { decodeRefs, isPhone, localPart, newToken, status } from './helpers.js';
import { chip, renderList } from './list.js';
import { renderTitle } from './title.js';
import { renderBody } from './body.js';
import { flush } from './save.js';
import { closeSheet, openSheet } from './sheet.js';
import { setLabels } from './labels.js';

export function showEditorColumn(on) {
  els.empty.classList.toggle('hidden', on);
  els.editor.classList.toggle('hidden', !on);
  els.editor.classList.toggle('flex', on);
  // Phones show one column at a time.
  var phoneNote = on && isPhone();
  els.listCol.classList.toggle('hidden', phoneNote);
  els.noteCol.classList.toggle('hidden', !phoneNote && isPhone());
  els.noteCol.classList.toggle('flex', phoneNote);
}

export function canEdit() { return !!(state.note && state.note.can_edit); }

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
  renderChips();
  status(canEdit() ? '' : 'Read-only');
  if (note.kind === 'sheet') openSheet(note);
  else {
    els.body.classList.remove('hidden');
    els.sheet.classList.add('hidden');
    els.body.classList.toggle('qv-note-editable', canEdit());
    renderBody();
    els.scroll.scrollTop = 0;
  }
  renderList();
}

export function renderToolbar() {
  var n = state.note;
  var owner = !!n.is_owner;
  els.share.classList.toggle('hidden', !owner);
  els.share.textContent = n.shared ? 'Shared' : 'Share';
  els.del.classList.toggle('hidden', !owner);
  els.addLabel.classList.toggle('hidden', !owner);
  els.addLabel.classList.toggle('flex', owner);
  var vc = n.version_count || 0;
  els.history.textContent = vc ? vc + (vc === 1 ? ' version' : ' versions') : 'History';
  if (owner) els.banner.classList.add('hidden');
  else {
    els.banner.textContent = n.can_edit ? 'You can edit this note' : 'Read-only — shared by ' + localPart(n.owner_email || n.email);
    els.banner.classList.remove('hidden');
  }
}

export function renderChips() {
  els.labels.textContent = '';
  var owner = state.note.is_owner;
  (state.note.labels || []).forEach(function (l) {
    var c = chip(l.name, l.color);
    if (owner) {
      c = node('button', c.className + ' hover:opacity-75', l.name);
      c.type = 'button';
      c.style.color = l.color;
      c.style.backgroundColor = l.color + '20';
      c.title = 'Remove label';
      c.addEventListener('click', function () {
        setLabels((state.note.labels || []).filter(function (x) { return x.id !== l.id; }).map(function (x) { return x.id; }));
      });
    }
    els.labels.appendChild(c);
  });
}
