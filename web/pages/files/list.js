// The files page's actions: loading the folder shown, a row's menu (open, download, rename,
// convert, share, move, delete), the share dialog, the folder tree's links and drops, and the
// New menu's documents, spreadsheets and folders.

import { el } from '../shared/dom.js';
import { HTTP_WORDING, request } from '../shared/request.js';
import { accessByPerson, convertKind, displayName, openURL, state } from './state.js';
import { els, toast } from './page.js';
import { renderList, renderTree } from './view.js';

export function api(method, url, body) { return request(method, url, body, undefined, HTTP_WORDING); }

export function load() {
  return api('GET', '/api/files/list?folder=' + state.folder).then(function (d) {
    state.files = d.files || [];
    state.folders = d.folders || [];
    render();
    renderTree(TREE);
  }).catch(function (e) { toast(e.message || 'Failed to list files', 'error'); });
}
export function render() { renderList(openMenu); }

var TREE = {
  open: function (id, href) {
    state.folder = id;
    history.replaceState(null, '', href);
    load();
  },
  drop: function (fileID, folderID) { move(fileID, folderID); }
};

// ---- row menu ----
var openMenuEl = null;
function closeMenu() {
  if (openMenuEl) openMenuEl.remove();
  openMenuEl = null;
}

function openMenu(anchor, f) {
  closeMenu();
  var menu = el('div', 'qv-menu absolute right-2 top-9 z-30 w-48 rounded-xl border border-gray-200 bg-white p-1 text-left shadow-lg');
  function item(label, fn, danger) {
    var b = el('button', 'qv-menu-item w-full rounded-lg text-left' + (danger ? ' text-red-600' : ''), label);
    b.type = 'button';
    b.addEventListener('click', function (e) { e.stopPropagation(); closeMenu(); fn(); });
    menu.appendChild(b);
  }
  item('Open', function () { location.href = openURL(f); });
  item('Download', function () { location.href = '/api/files/download/' + encodeURIComponent(f.id); });
  if (f.can_edit) item('Rename', function () { rename(f); });
  var kind = convertKind(f);
  if (kind) item(kind === 'doc' ? 'Convert to document' : 'Convert to spreadsheet', function () { convert(f, kind); });
  if (f.is_owner) {
    item('Share…', function () { openShare(f); });
    if (state.folder) item('Move to top level', function () { move(f.id, 0); });
    item('Delete', function () { remove(f); }, true);
  }
  anchor.parentNode.appendChild(menu);
  openMenuEl = menu;
}

function rename(f) {
  var name = window.prompt('New name', f.name);
  if (name == null || !name.trim() || name.trim() === f.name) return;
  api('POST', '/api/files/rename', { id: f.id, name: name.trim() })
    .then(function () { toast('Renamed', 'success'); load(); })
    .catch(function (e) { toast(e.message, 'error'); });
}
function remove(f) {
  if (!window.confirm('Delete "' + displayName(f) + '"? This cannot be undone.')) return;
  api('POST', '/api/files/delete', { id: f.id })
    .then(function () { toast('Deleted', 'success'); load(); })
    .catch(function (e) { toast(e.message, 'error'); });
}
function convert(f, kind) {
  api('POST', '/api/files/convert', { id: f.id, kind: kind })
    .then(function (d) { toast('Converted', 'success'); location.href = '/files/view?id=' + d.id; })
    .catch(function (e) { toast(e.message, 'error'); });
}
function move(fileID, folderID) {
  return api('POST', '/api/files/set-folder', { file_id: fileID, folder_id: folderID })
    .then(function () { toast('Moved', 'success'); load(); })
    .catch(function (e) { toast(e.message, 'error'); });
}

// ---- share dialog ----
var sharing = null;
function closeShare() {
  els.shareModal.classList.add('hidden');
  sharing = null;
}
function openShare(f) {
  sharing = f;
  var list = document.getElementById('files-share-list');
  var err = document.getElementById('files-share-error');
  document.getElementById('files-share-name').textContent = displayName(f);
  err.classList.add('hidden');
  list.textContent = 'Loading…';
  els.shareModal.classList.remove('hidden');
  api('GET', '/api/files/shares?id=' + f.id).then(function (d) {
    var current = accessByPerson(d.shares);
    list.textContent = '';
    var users = d.users || [];
    if (!users.length) list.appendChild(el('p', 'text-sm text-gray-500', 'There is nobody else to share with yet.'));
    users.forEach(function (u) {
      var line = el('label', 'flex items-center justify-between gap-3 rounded-lg px-2 py-1.5 hover:bg-gray-50');
      line.appendChild(el('span', 'truncate text-sm text-gray-900', u));
      var sel = el('select', 'qv-input rounded-md border border-gray-300 px-2 py-1 text-sm');
      sel.dataset.user = u;
      [['none', 'No access'], ['read', 'Can view'], ['edit', 'Can edit']].forEach(function (o) {
        var opt = el('option', null, o[1]);
        opt.value = o[0];
        sel.appendChild(opt);
      });
      sel.value = current[u.toLowerCase()] || current[u] || 'none';
      line.appendChild(sel);
      list.appendChild(line);
    });
  }).catch(function (e) { list.textContent = ''; err.textContent = e.message; err.classList.remove('hidden'); });
}

// ---- New menu ----
function createEntry(kind) {
  var name = window.prompt(kind === 'doc' ? 'Document name' : 'Spreadsheet name',
    kind === 'doc' ? 'Untitled document' : 'Untitled sheet');
  if (name == null) return;
  api('POST', '/api/files/create', { name: name, kind: kind, body: '', folder_id: state.folder })
    .then(function (d) { location.href = '/files/view?id=' + d.id; })
    .catch(function (e) { toast(e.message, 'error'); });
}
function createFolder() {
  var name = window.prompt('Folder name');
  if (!name || !name.trim()) return;
  api('POST', '/api/notes/folders/create', { name: name.trim(), parent_id: state.folder })
    .then(function () { toast('Folder created', 'success'); load(); })
    .catch(function (e) { toast(e.message, 'error'); });
}

// The menu's closing, the share dialog and the New menu's items (an upload item calls
// upload(files)).
export function wireList(upload) {
  document.addEventListener('click', closeMenu);
  document.addEventListener('keydown', function (e) { if (e.key === 'Escape') { closeMenu(); closeShare(); } });
  document.getElementById('files-share-cancel').addEventListener('click', closeShare);
  els.shareModal.addEventListener('click', function (e) { if (e.target === els.shareModal) closeShare(); });
  document.getElementById('files-share-save').addEventListener('click', function () {
    if (!sharing) return;
    var shares = [];
    els.shareModal.querySelectorAll('select[data-user]').forEach(function (s) {
      if (s.value !== 'none') shares.push({ shared_with: s.dataset.user, can_edit: s.value === 'edit' });
    });
    var err = document.getElementById('files-share-error');
    api('POST', '/api/files/set-shares', { id: sharing.id, shares: shares })
      .then(function () { closeShare(); toast('Sharing updated', 'success'); load(); })
      .catch(function (e) { err.textContent = e.message; err.classList.remove('hidden'); });
  });
  document.querySelectorAll('[data-new]').forEach(function (item) {
    var what = item.getAttribute('data-new');
    if (what === 'upload') {
      item.addEventListener('change', function () { upload(item.files); item.value = ''; });
      return;
    }
    item.addEventListener('click', function () {
      var menu = document.getElementById('files-new-menu');
      if (menu) menu.classList.add('hidden');
      if (what === 'qvdoc') createEntry('doc');
      else if (what === 'qvsheet') createEntry('sheet');
      else if (what === 'folder') createFolder();
    });
  });
}
