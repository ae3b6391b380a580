// The notes page's folder script: the folder rows above the note list (flat, by name), the
// name prompt for creating and renaming, folder deletion, moving notes by dragging their rows
// onto a folder, and importing files dropped from the desktop onto the list. Uses
// window.qvNotes from js/notes.js and the shell's confirmation and notice functions.
import { svgIcon } from '../shared/dom.js';

(function () {
  'use strict';
  var NOTE_TYPE = 'application/x-qv-note';
  var RELOAD_AFTER_IMPORT_MS = 600;

  function $(id) { return document.getElementById(id); }
  function node(tag, cls, text) {
    var n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text != null) n.textContent = text;
    return n;
  }

  function start() {
    var box = $('notes-folders');
    if (!box || box.dataset.ready || !window.qvNotes) return;
    box.dataset.ready = '1';
    var notes = window.qvNotes;
    var toast = notes.toast;
    var current = notes.currentFolder();

    function go(folder) {
      var q = new URLSearchParams(location.search);
      var out = new URLSearchParams();
      if (folder) out.set('folder', folder);
      if (q.get('label')) out.set('label', q.get('label'));
      var s = out.toString();
      location.href = '/notes' + (s ? '?' + s : '');
    }

    // ---- the name prompt ----
    var prompt = $('folder-prompt-modal'), promptName = $('folder-prompt-name');
    var promptDone = null;
    function askName(title, value, done) {
      $('folder-prompt-title').textContent = title;
      promptName.value = value || '';
      promptDone = done;
      prompt.classList.remove('hidden');
      promptName.focus();
      promptName.select();
    }
    function closePrompt() { prompt.classList.add('hidden'); promptDone = null; }
    function savePrompt() {
      var done = promptDone;
      var v = promptName.value.trim();
      closePrompt();
      if (done) done(v);
    }
    $('folder-prompt-save').addEventListener('click', savePrompt);
    $('folder-prompt-cancel').addEventListener('click', closePrompt);
    promptName.addEventListener('keydown', function (e) {
      if (e.key === 'Enter') { e.preventDefault(); savePrompt(); }
      else if (e.key === 'Escape') { e.preventDefault(); closePrompt(); }
    });

    $('notes-new-folder').addEventListener('click', function () {
      askName('New folder', '', function (name) {
        if (!name) return;
        notes.api('POST', '/api/notes/folders/create', { name: name }).then(function () { location.reload(); })
          .catch(function (e) { toast(e.message || 'Failed to create folder', 'error'); });
      });
    });

    function rename(f) {
      askName('Rename folder', f.name, function (name) {
        if (!name || name === f.name) return;
        notes.api('POST', '/api/notes/folders/rename', { id: f.id, name: name }).then(function () { location.reload(); })
          .catch(function (e) { toast(e.message || 'Rename failed', 'error'); });
      });
    }
    function removeFolder(f) {
      window.showConfirmModal('Delete this folder? Notes inside move to All Notes — nothing is deleted.', function () {
        notes.api('POST', '/api/notes/folders/delete', { id: f.id }).then(function () {
          if (current === f.id) go(0); else location.reload();
        }).catch(function (e) { toast(e.message || 'Delete failed', 'error'); });
      });
    }

    // ---- rows ----
    var FOLDER_PATH = 'M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z';
    var ALL_PATH = 'M4 6h16M4 12h16M4 18h10';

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

    var folders = notes.folders().slice().sort(function (a, b) {
      return String(a.name).localeCompare(String(b.name));
    });
    box.appendChild(row({ id: 0, name: 'All Notes', note_count: 0 }));
    folders.forEach(function (f) { box.appendChild(row(f)); });

    // ---- dragging notes onto folders ----
    var list = $('notes-list');
    list.addEventListener('dragstart', function (e) {
      var li = e.target.closest && e.target.closest('li[data-id]');
      if (!li) return;
      e.dataTransfer.setData(NOTE_TYPE, li.dataset.id);
      e.dataTransfer.effectAllowed = 'move';
    });
    function has(e, type) { return Array.prototype.indexOf.call(e.dataTransfer.types || [], type) >= 0; }
    function clearHighlight() {
      document.querySelectorAll('#notes-folders .qv-drop').forEach(function (x) { x.classList.remove('qv-drop'); });
    }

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
      notes.flush();
      notes.api('POST', '/api/notes/set-folder', { note_id: noteID, folder_id: Number(r.dataset.folderId) })
        .then(function () { toast('Moved'); setTimeout(function () { location.reload(); }, 300); })
        .catch(function (e2) { toast(e2.message || 'Move failed', 'error'); });
    });

    // ---- importing files dropped from the desktop ----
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

    function importFiles(files, folder) {
      var form = new FormData();
      files.forEach(function (f) { form.append('files', f, f.name); });
      if (folder) form.append('folder_id', String(folder));
      toast('Importing ' + files.length + (files.length === 1 ? ' file…' : ' files…'));
      notes.flush();
      notes.request('/api/notes/import', { method: 'POST', credentials: 'same-origin', body: form }).then(function (d) {
        var outcomes = (d && d.outcomes) || [];
        if (!outcomes.length) { toast('Import failed', 'error'); return; }
        var failed = 0, imported = 0;
        outcomes.forEach(function (o) {
          if (o.kind === 'error') {
            failed++;
            toast((o.filename || 'file') + ': ' + (o.error || 'failed'), 'error');
          } else imported++;
        });
        if (!imported) return;
        toast('Imported ' + imported + (failed ? ', ' + failed + ' failed' : ''));
        setTimeout(function () { location.reload(); }, RELOAD_AFTER_IMPORT_MS);
      }).catch(function () { toast('Import failed', 'error'); });
    }
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
