// The notes page's folders: the folder rows above the note list (flat, by name), the name
// prompt for creating and renaming, folder deletion, moving notes by dragging their rows onto a
// folder, and importing files dropped from the desktop onto the list. Uses the shell's
// confirmation and menu functions.

import { el as node, svgIcon } from '../shared/dom.js';
import { folderLink, folderRows, importOutcome, state } from './state.js';
import { $, currentFolder, toast } from './page.js';
import { api } from './api.js';
import { flush } from './flush.js';

var NOTE_TYPE = 'application/x-qv-note';
var RELOAD_AFTER_IMPORT_MS = 600;
var FOLDER_PATH = 'M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z';
var ALL_PATH = 'M4 6h16M4 12h16M4 18h10';

var current = 0;  // the folder the list shows (0: all notes), read at start
function go(folder) { location.href = folderLink(location.search, folder); }

// ---- the name prompt ----

var promptDone = null;
function askName(title, value, done) {
  var name = $('folder-prompt-name');
  $('folder-prompt-title').textContent = title;
  name.value = value || '';
  promptDone = done;
  $('folder-prompt-modal').classList.remove('hidden');
  name.focus();
  name.select();
}
function closePrompt() { $('folder-prompt-modal').classList.add('hidden'); promptDone = null; }
function savePrompt() {
  var done = promptDone;
  var v = $('folder-prompt-name').value.trim();
  closePrompt();
  if (done) done(v);
}
function wirePrompt() {
  $('folder-prompt-save').addEventListener('click', savePrompt);
  $('folder-prompt-cancel').addEventListener('click', closePrompt);
  $('folder-prompt-name').addEventListener('keydown', function (e) {
    if (e.key === 'Enter') { e.preventDefault(); savePrompt(); }
    else if (e.key === 'Escape') { e.preventDefault(); closePrompt(); }
  });
}

// ---- creating, renaming, deleting ----

function createFolder() {
  askName('New folder', '', function (name) {
    if (!name) return;
    api('POST', '/api/notes/folders/create', { name: name }).then(function () { location.reload(); })
      .catch(function (e) { toast(e.message || 'Failed to create folder', 'error'); });
  });
}
function rename(f) {
  askName('Rename folder', f.name, function (name) {
    if (!name || name === f.name) return;
    api('POST', '/api/notes/folders/rename', { id: f.id, name: name }).then(function () { location.reload(); })
      .catch(function (e) { toast(e.message || 'Rename failed', 'error'); });
  });
}
function removeFolder(f) {
  window.showConfirmModal('Delete this folder? Notes inside move to All Notes — nothing is deleted.', function () {
    api('POST', '/api/notes/folders/delete', { id: f.id }).then(function () {
      if (current === f.id) go(0); else location.reload();
    }).catch(function (e) { toast(e.message || 'Delete failed', 'error'); });
  });
}

// ---- rows ----

function row(f) {
  var r = node('div', 'qv-folder-row group relative mx-2 flex cursor-pointer items-center gap-2 rounded-md px-2 py-1.5 text-sm text-gray-700 hover:bg-gray-50');
  r.dataset.folderId = f.id;
  r.setAttribute('role', 'link');
  r.tabIndex = 0;
  if (f.id === current) r.classList.add('qv-current');
  r.appendChild(svgIcon(f.id ? FOLDER_PATH : ALL_PATH, 'h-4 w-4 shrink-0 text-gray-400'));
  r.appendChild(node('span', 'min-w-0 flex-1 truncate', f.name));
  if (f.note_count > 0) r.appendChild(node('span', 'text-xs text-gray-400', String(f.note_count)));
  if (f.id) {
    var opts = node('button', 'rounded p-0.5 text-gray-400 opacity-0 hover:bg-gray-200 hover:text-gray-700 focus:opacity-100 group-hover:opacity-100', '⋯');
    opts.type = 'button';
    opts.title = 'Folder options';
    opts.setAttribute('aria-label', 'Options for ' + f.name);
    var menu = node('div', 'qv-menu absolute right-0 top-full z-30 mt-1 hidden w-44 rounded-xl border border-gray-200 bg-white py-1 shadow-lg');
    menu.id = 'folder-menu-' + f.id;
    var ren = node('button', 'qv-menu-item w-full text-left', 'Rename…');
    ren.type = 'button';
    var del = node('button', 'qv-menu-item w-full text-left text-red-600', 'Delete folder…');
    del.type = 'button';
    menu.appendChild(ren);
    menu.appendChild(del);
    opts.addEventListener('click', function (e) { e.stopPropagation(); window.qvToggleMenu(menu.id); });
    ren.addEventListener('click', function (e) { e.stopPropagation(); menu.classList.add('hidden'); rename(f); });
    del.addEventListener('click', function (e) { e.stopPropagation(); menu.classList.add('hidden'); removeFolder(f); });
    r.appendChild(opts);
    r.appendChild(menu);
  }
  r.addEventListener('click', function () { go(f.id); });
  r.addEventListener('keydown', function (e) { if (e.key === 'Enter' && e.target === r) go(f.id); });
  return r;
}

// ---- dragging ----

function has(e, type) { return Array.prototype.indexOf.call(e.dataTransfer.types || [], type) >= 0; }
function clearHighlight() {
  document.querySelectorAll('#notes-folders .qv-drop').forEach(function (x) { x.classList.remove('qv-drop'); });
}

// Notes dragged from the list onto a folder row move there.
function wireMoves(box) {
  $('notes-list').addEventListener('dragstart', function (e) {
    var li = e.target.closest && e.target.closest('li[data-id]');
    if (!li) return;
    e.dataTransfer.setData(NOTE_TYPE, li.dataset.id);
    e.dataTransfer.effectAllowed = 'move';
  });
  box.addEventListener('dragover', function (e) {
    var r = e.target.closest('.qv-folder-row');
    if (!r || !has(e, NOTE_TYPE)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'move';
    clearHighlight();
    r.classList.add('qv-drop');
  });
  box.addEventListener('dragleave', function (e) {
    var r = e.target.closest('.qv-folder-row');
    if (r && !r.contains(e.relatedTarget)) r.classList.remove('qv-drop');
  });
  box.addEventListener('drop', function (e) {
    var r = e.target.closest('.qv-folder-row');
    if (!r || !has(e, NOTE_TYPE)) return;
    e.preventDefault();
    e.stopPropagation();
    clearHighlight();
    var noteID = Number(e.dataTransfer.getData(NOTE_TYPE));
    flush();
    api('POST', '/api/notes/set-folder', { note_id: noteID, folder_id: Number(r.dataset.folderId) })
      .then(function () { toast('Moved'); setTimeout(function () { location.reload(); }, 300); })
      .catch(function (e2) { toast(e2.message || 'Move failed', 'error'); });
  });
}

// Files dropped from the desktop onto the list (or a folder row) are imported as notes.
function wireImports() {
  var col = $('notes-list-col'), zone = $('notes-dropzone');
  var depth = 0;
  function showZone(on) {
    zone.classList.toggle('hidden', !on);
    zone.classList.toggle('flex', on);
  }
  col.addEventListener('dragenter', function (e) {
    if (!has(e, 'Files')) return;
    depth++;
    showZone(true);
  });
  col.addEventListener('dragleave', function (e) {
    if (!has(e, 'Files')) return;
    depth = Math.max(0, depth - 1);
    if (!depth) { showZone(false); clearHighlight(); }
  });
  col.addEventListener('dragover', function (e) {
    if (!has(e, 'Files')) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    clearHighlight();
    var r = e.target.closest('.qv-folder-row');
    if (r) r.classList.add('qv-drop');
  });
  col.addEventListener('drop', function (e) {
    if (!has(e, 'Files')) return;
    e.preventDefault();
    depth = 0;
    showZone(false);
    clearHighlight();
    var files = Array.prototype.slice.call(e.dataTransfer.files || []);
    if (!files.length) return;
    var r = e.target.closest('.qv-folder-row');
    var folder = r ? Number(r.dataset.folderId) : current;
    importFiles(files, folder);
  });
}

function importFiles(files, folder) {
  var form = new FormData();
  files.forEach(function (f) { form.append('files', f, f.name); });
  if (folder) form.append('folder_id', String(folder));
  toast('Importing ' + files.length + (files.length === 1 ? ' file…' : ' files…'));
  flush();
  api('POST', '/api/notes/import', form).then(function (d) {
    var outcomes = (d && d.outcomes) || [];
    if (!outcomes.length) { toast('Import failed', 'error'); return; }
    var result = importOutcome(outcomes);
    result.failed.forEach(function (text) { toast(text, 'error'); });
    if (!result.imported) return;
    toast('Imported ' + result.imported + (result.failed.length ? ', ' + result.failed.length + ' failed' : ''));
    setTimeout(function () { location.reload(); }, RELOAD_AFTER_IMPORT_MS);
  }).catch(function () { toast('Import failed', 'error'); });
}

export function startFolders() {
  var box = $('notes-folders');
  if (!box || box.dataset.ready) return;
  box.dataset.ready = '1';
  current = currentFolder();
  wirePrompt();
  $('notes-new-folder').addEventListener('click', createFolder);
  folderRows(state.folders).forEach(function (f) { box.appendChild(row(f)); });
  wireMoves(box);
  wireImports();
}
