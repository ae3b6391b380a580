// The notes page's editor script: the note list, the line-by-line Markdown editor (the line being
// edited shows its source, everything else shows rendered), autosave, labels, history, sharing,
// pasted images and sheet notes. Stored bodies carry the character references the server's note
// policy wrote; they are decoded before editing, and everything shown as markup goes through
// marked and then js/safe-html.js. Sheet bodies are data and only ever set as text.
//
// The modules are bundled into js/notes.js (scripts/build-pages.sh): state.js (the state and
// what follows from it, no DOM), page.js and api.js (the document's ground and the API), view.js
// (drawing), and the modules that act on the reader's input; this one starts the page once its
// elements are there.

import { queryKeep, state } from './state.js';
import { $, els, isPhone, readJSON } from './page.js';
import { api } from './api.js';
import { renderList, showEditorColumn } from './view.js';
import { openNote } from './open-note.js';
import { editTitle, endTitle } from './title.js';
import { onBodyMouseDown } from './editor.js';
import { flush } from './flush.js';
import { openLabelModal, renderAssign } from './labels.js';
import { openHistory } from './history.js';
import { openShare } from './sharing.js';
import { backToList, create, remove } from './create-delete.js';
import { startFolders } from './folders.js';

function start() {
  var page = $('notes-page');
  if (!page || page.dataset.ready) return;
  page.dataset.ready = '1';
  Object.assign(els, {
    listCol: $('notes-list-col'), noteCol: $('note-col'), count: $('notes-count'), list: $('notes-list'),
    listEmpty: $('notes-list-empty'), empty: $('note-empty'), editor: $('note-editor'), title: $('note-title'),
    titleInput: $('note-title-input'), labels: $('note-labels'), addLabel: $('note-add-label'), status: $('note-status'),
    share: $('note-share'), history: $('note-history'), del: $('note-delete'), banner: $('note-banner'),
    scroll: $('note-scroll'), body: $('note-body'), sheet: $('note-sheet')
  });
  state.notes = readJSON('notes-data', []);
  state.labels = readJSON('note-labels-data', []);
  state.folders = readJSON('note-folders-data', []);
  state.email = window.__quorvaneEmail || '';

  // One listener for every row of the list, which is redrawn often.
  els.list.addEventListener('click', function (e) {
    var li = e.target.closest && e.target.closest('li[data-id]');
    if (!li || !els.list.contains(li)) return;
    var note = null;
    state.notes.forEach(function (n) { if (String(n.id) === li.dataset.id) note = n; });
    if (!note) return;
    if (state.note && state.note.id === note.id && !isPhone()) return;
    history.replaceState(null, '', queryKeep(location.search, { id: note.id }));
    openNote(note);
  });
  els.body.addEventListener('mousedown', onBodyMouseDown);
  els.title.addEventListener('click', function (e) { if (!e.target.closest('a')) editTitle(); });
  els.titleInput.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); endTitle(true); }
    else if (e.key === 'Escape') { e.preventDefault(); endTitle(false); }
  });
  els.titleInput.addEventListener('blur', function () { endTitle(true); });
  els.addLabel.addEventListener('click', function () { flush(); renderAssign(); $('note-assign-modal').classList.remove('hidden'); });
  els.history.addEventListener('click', openHistory);
  els.share.addEventListener('click', openShare);
  els.del.addEventListener('click', remove);
  $('note-back').addEventListener('click', backToList);
  $('notes-new-note').addEventListener('click', function () { create('note'); });
  $('notes-new-sheet').addEventListener('click', function () { create('sheet'); });
  document.querySelectorAll('#notes-page [data-close]').forEach(function (b) {
    b.addEventListener('click', function () { $(b.dataset.close).classList.add('hidden'); });
  });
  document.addEventListener('keydown', function (e) {
    if (e.key !== 'Escape') return;
    document.querySelectorAll('#notes-page .qv-modal:not(.hidden)').forEach(function (m) { m.classList.add('hidden'); });
  });
  window.addEventListener('pagehide', flush);
  window.addEventListener('beforeunload', flush);
  window.noteNew = function () { create('note'); };
  window.openNoteLabelModal = openLabelModal;

  renderList();
  var q = new URLSearchParams(location.search);
  var wanted = Number(q.get('id')) || 0;
  var found = null;
  state.notes.forEach(function (n) { if (n.id === wanted) found = n; });
  if (found) openNote(found);
  else if (wanted) {
    api('GET', '/api/notes/get?id=' + wanted).then(function (n) {
      if (!n || !n.id) throw new Error('');
      state.notes.push(n);
      openNote(n);
    }).catch(function () { showEditorColumn(false); });
  } else if (state.notes.length && !isPhone()) openNote(state.notes[0]);
  else showEditorColumn(false);
}

function startPage() {
  start();
  startFolders();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startPage);
else startPage();
