// The files page: the listing of one folder (or the top level) with kind icons, the folder tree
// in the sidebar, the New menu (documents, spreadsheets, folders, uploads with progress and one
// outcome per file), drag onto a folder, rename, delete, convert and the share dialog. Names
// are always written as text, never as markup.
//
// Bundled into js/files.js by scripts/build-pages.sh.
import { el, svgIcon } from '../shared/dom.js';

function start() {
  var page = document.getElementById('files-page');
  if (!page || page.dataset.ready) return;
  page.dataset.ready = '1';

  var els = {
    rows: document.getElementById('files-rows'),
    empty: document.getElementById('files-empty'),
    title: document.getElementById('files-title'),
    subtitle: document.getElementById('files-subtitle'),
    filter: document.getElementById('files-filter'),
    uploads: document.getElementById('files-uploads'),
    drop: document.getElementById('files-drop'),
    dropzone: document.getElementById('files-dropzone'),
    tree: document.getElementById('qv-files-tree'),
    shareModal: document.getElementById('files-share-modal')
  };
  var state = { folder: Number(new URLSearchParams(location.search).get('folder')) || 0, files: [], folders: [] };

  function toast(message, kind) {
    if (window.showToast) window.showToast(message, kind);
  }

  function api(method, url, body) {
    var opts = { method: method, credentials: 'same-origin', cache: 'no-store', headers: {} };
    if (body !== undefined) { opts.headers['Content-Type'] = 'application/json'; opts.body = JSON.stringify(body); }
    return fetch(url, opts).then(function (r) {
      if (r.status === 401) { location.href = '/login'; throw new Error('signed out'); }
      return r.text().then(function (t) {
        var d = {};
        try { d = JSON.parse(t); } catch (e) { d = {}; }
        if (!r.ok) { var err = new Error((d && d.error) || ('HTTP ' + r.status)); err.status = r.status; throw err; }
        return d;
      });
    });
  }

  var ICONS = {
    doc: { color: 'text-blue-600 bg-blue-50', path: 'M14 3H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V9zM14 3v6h6M8 13h8M8 17h5' },
    sheet: { color: 'text-emerald-600 bg-emerald-50', path: 'M4 4h16v16H4zM4 10h16M4 15h16M10 4v16' },
    image: { color: 'text-purple-600 bg-purple-50', path: 'M4 5h16v14H4zM8 11a2 2 0 1 0 0-4 2 2 0 0 0 0 4zM20 16l-5-5-8 8' },
    pdf: { color: 'text-red-600 bg-red-50', path: 'M14 3H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V9zM14 3v6h6' },
    file: { color: 'text-gray-600 bg-gray-100', path: 'M14 3H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V9zM14 3v6h6' },
    folder: { color: 'text-amber-600 bg-amber-50', path: 'M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z' }
  };
  function iconKind(f) {
    if (f.kind === 'doc' || f.kind === 'sheet') return f.kind;
    if ((f.content_type || '').indexOf('image/') === 0) return 'image';
    if (f.ext === 'pdf') return 'pdf';
    return 'file';
  }
  function icon(kind) {
    var spec = ICONS[kind] || ICONS.file;
    var box = el('span', 'qv-file-icon flex h-8 w-8 shrink-0 items-center justify-center rounded-lg ' + spec.color);
    box.appendChild(svgIcon(spec.path, 'h-4 w-4'));
    return box;
  }

  function displayName(f) {
    return f.kind === 'file' && f.ext ? f.name + '.' + f.ext : f.name;
  }
  function size(n) {
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (n / 1024).toFixed(n < 10240 ? 1 : 0) + ' KB';
    return (n / 1048576).toFixed(1) + ' MB';
  }
  function when(t) {
    var d = new Date(t);
    if (isNaN(d)) return '';
    var same = d.toDateString() === new Date().toDateString();
    return same ? d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })
      : d.toLocaleDateString([], { year: 'numeric', month: 'short', day: 'numeric' });
  }
  function convertKind(f) {
    if (f.kind !== 'file' || !f.is_owner) return '';
    if (['md', 'markdown', 'txt', 'docx'].indexOf(f.ext) >= 0) return 'doc';
    if (['csv', 'xlsx'].indexOf(f.ext) >= 0) return 'sheet';
    return '';
  }
  function openURL(f) {
    return '/files/view?id=' + encodeURIComponent(f.id);
  }

  // ---- listing ----
  function load() {
    return api('GET', '/api/files/list?folder=' + state.folder).then(function (d) {
      state.files = d.files || [];
      state.folders = d.folders || [];
      render();
      renderTree();
    }).catch(function (e) { toast(e.message || 'Failed to list files', 'error'); });
  }

  function render() {
    var q = (els.filter.value || '').trim().toLowerCase();
    var list = state.files.filter(function (f) { return !q || displayName(f).toLowerCase().indexOf(q) >= 0; });
    var folder = state.folders.filter(function (x) { return x.id === state.folder; })[0];
    els.title.textContent = folder ? folder.name : 'All files';
    els.subtitle.textContent = list.length + (list.length === 1 ? ' item' : ' items');
    els.rows.textContent = '';
    els.empty.classList.toggle('hidden', list.length > 0);
    els.empty.classList.toggle('flex', list.length === 0);
    list.forEach(function (f) { els.rows.appendChild(row(f)); });
  }

  function row(f) {
    var tr = el('tr', 'qv-file-row group cursor-pointer border-b border-gray-100 hover:bg-gray-50');
    tr.dataset.id = f.id;
    tr.draggable = !!f.is_owner;
    var nameCell = el('td', 'px-4 py-2 sm:px-6');
    var wrap = el('div', 'flex min-w-0 items-center gap-3');
    wrap.appendChild(icon(iconKind(f)));
    var text = el('div', 'min-w-0');
    var a = el('a', 'block truncate font-medium text-gray-900 hover:underline', displayName(f));
    a.href = openURL(f);
    text.appendChild(a);
    var tags = el('div', 'flex gap-1 text-[11px] text-gray-500');
    if (f.shared && f.is_owner) tags.appendChild(el('span', 'qv-file-tag rounded bg-blue-50 px-1.5 text-blue-700', 'Shared'));
    if (!f.is_owner) tags.appendChild(el('span', 'qv-file-tag rounded bg-gray-100 px-1.5', f.can_edit ? 'Can edit' : 'View only'));
    if (tags.childNodes.length) text.appendChild(tags);
    wrap.appendChild(text);
    nameCell.appendChild(wrap);
    tr.appendChild(nameCell);
    tr.appendChild(el('td', 'hidden truncate px-2 py-2 text-gray-500 md:table-cell', f.is_owner ? 'me' : f.email));
    tr.appendChild(el('td', 'hidden px-2 py-2 text-gray-500 sm:table-cell', f.kind === 'file' ? size(f.size) : '—'));
    tr.appendChild(el('td', 'hidden px-2 py-2 text-gray-500 sm:table-cell', when(f.updated_at)));
    var actions = el('td', 'relative px-2 py-2 text-right');
    var btn = el('button', 'qv-tool-btn opacity-60 group-hover:opacity-100', '⋯');
    btn.type = 'button';
    btn.setAttribute('aria-label', 'Actions for ' + displayName(f));
    btn.addEventListener('click', function (e) { e.stopPropagation(); openMenu(btn, f); });
    actions.appendChild(btn);
    tr.appendChild(actions);
    tr.addEventListener('click', function (e) {
      if (e.target.closest('a,button')) return;
      location.href = openURL(f);
    });
    tr.addEventListener('dragstart', function (e) {
      e.dataTransfer.setData('application/x-qv-file', String(f.id));
      e.dataTransfer.effectAllowed = 'move';
    });
    return tr;
  }

  // ---- row menu ----
  var openMenuEl = null;
  function closeMenu() {
    if (openMenuEl) openMenuEl.remove();
    openMenuEl = null;
  }
  document.addEventListener('click', closeMenu);
  document.addEventListener('keydown', function (e) { if (e.key === 'Escape') { closeMenu(); closeShare(); } });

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
      var current = {};
      (d.shares || []).forEach(function (s) { current[s.shared_with] = s.can_edit ? 'edit' : 'read'; });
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

  // ---- folder tree ----
  function renderTree() {
    if (!els.tree) return;
    els.tree.textContent = '';
    var byParent = {};
    state.folders.forEach(function (f) { (byParent[f.parent_id || 0] = byParent[f.parent_id || 0] || []).push(f); });
    var ids = {};
    state.folders.forEach(function (f) { ids[f.id] = true; });
    function link(id, name, depth, count) {
      var a = el('a', 'qv-side-link qv-folder-link' + (state.folder === id ? ' qv-current' : ''));
      a.href = id ? '/files?folder=' + id : '/files';
      a.style.paddingLeft = (12 + depth * 14) + 'px';
      a.dataset.folder = String(id);
      a.appendChild(icon('folder'));
      a.appendChild(el('span', 'flex-1 truncate', name));
      if (count) a.appendChild(el('span', 'text-xs text-gray-400', String(count)));
      a.addEventListener('click', function (e) {
        e.preventDefault();
        state.folder = id;
        history.replaceState(null, '', a.href);
        load();
      });
      a.addEventListener('dragover', function (e) {
        if (e.dataTransfer.types.indexOf('application/x-qv-file') < 0) return;
        e.preventDefault();
        a.classList.add('ring-2', 'ring-blue-400');
      });
      a.addEventListener('dragleave', function () { a.classList.remove('ring-2', 'ring-blue-400'); });
      a.addEventListener('drop', function (e) {
        e.preventDefault();
        a.classList.remove('ring-2', 'ring-blue-400');
        var fileID = Number(e.dataTransfer.getData('application/x-qv-file'));
        if (fileID) move(fileID, id);
      });
      els.tree.appendChild(a);
    }
    link(0, 'All files', 0, 0);
    function walk(parent, depth) {
      (byParent[parent] || []).slice().sort(function (a, b) { return a.name.localeCompare(b.name); })
        .forEach(function (f) { link(f.id, f.name, depth, f.file_count); walk(f.id, depth + 1); });
    }
    walk(0, 1);
    // A folder whose parent is not listed still shows, at the top.
    state.folders.forEach(function (f) {
      if (f.parent_id && !ids[f.parent_id]) { link(f.id, f.name, 1, f.file_count); walk(f.id, 2); }
    });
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
  document.querySelectorAll('[data-new]').forEach(function (item) {
    var what = item.getAttribute('data-new');
    if (what === 'upload') {
      item.addEventListener('change', function () { uploadFiles(item.files); item.value = ''; });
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
  var pageInput = document.getElementById('files-upload-input');
  pageInput.addEventListener('change', function () { uploadFiles(pageInput.files); pageInput.value = ''; });

  // ---- uploads: one request, progress, one outcome per file ----
  function uploadFiles(fileList) {
    var files = Array.prototype.slice.call(fileList || []);
    if (!files.length) return;
    var box = el('div', 'qv-upload rounded-xl border border-gray-200 bg-white p-3');
    var head = el('div', 'mb-2 flex items-center justify-between text-sm');
    var label = el('span', 'font-medium text-gray-900', 'Uploading ' + files.length + (files.length === 1 ? ' file' : ' files'));
    var pct = el('span', 'text-xs text-gray-500', '0%');
    head.appendChild(label);
    head.appendChild(pct);
    var bar = el('div', 'h-1.5 overflow-hidden rounded-full bg-gray-100');
    var fill = el('div', 'h-full rounded-full bg-blue-600 transition-all');
    fill.style.width = '0%';
    bar.appendChild(fill);
    var results = el('ul', 'mt-2 space-y-0.5 text-xs');
    box.appendChild(head);
    box.appendChild(bar);
    box.appendChild(results);
    els.uploads.classList.remove('hidden');
    els.uploads.prepend(box);

    var form = new FormData();
    files.forEach(function (f) { form.append('files', f, f.name); });
    if (state.folder) form.append('folder_id', String(state.folder));
    var xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/files/upload');
    xhr.setRequestHeader('X-QV-App', 'client');
    xhr.upload.addEventListener('progress', function (e) {
      if (!e.lengthComputable) return;
      var p = Math.round(e.loaded * 100 / e.total);
      fill.style.width = p + '%';
      pct.textContent = p + '%';
    });
    xhr.addEventListener('load', function () {
      var d = {};
      try { d = JSON.parse(xhr.responseText); } catch (e) { d = {}; }
      fill.style.width = '100%';
      if (xhr.status !== 200) {
        label.textContent = 'Upload failed';
        pct.textContent = '';
        results.appendChild(el('li', 'text-red-600', d.error || ('HTTP ' + xhr.status)));
        return;
      }
      var ok = 0;
      (d.outcomes || []).forEach(function (o) {
        var li = el('li', o.error ? 'text-red-600' : 'text-gray-600');
        li.textContent = (o.error ? '✕ ' : '✓ ') + o.filename + (o.error ? ' — ' + o.error : '');
        results.appendChild(li);
        if (!o.error) ok++;
      });
      label.textContent = ok + ' of ' + (d.outcomes || []).length + ' uploaded';
      pct.textContent = '';
      load();
      setTimeout(function () { box.remove(); if (!els.uploads.children.length) els.uploads.classList.add('hidden'); }, 8000);
    });
    xhr.addEventListener('error', function () {
      label.textContent = 'Upload failed';
      results.appendChild(el('li', 'text-red-600', 'The connection was lost'));
    });
    xhr.send(form);
  }

  // Files dropped from the desktop onto the list.
  var dragDepth = 0;
  function external(e) { return e.dataTransfer && Array.prototype.indexOf.call(e.dataTransfer.types, 'Files') >= 0; }
  els.drop.addEventListener('dragenter', function (e) {
    if (!external(e)) return;
    dragDepth++;
    els.dropzone.classList.remove('hidden');
    els.dropzone.classList.add('flex');
  });
  els.drop.addEventListener('dragleave', function () {
    if (--dragDepth <= 0) { dragDepth = 0; els.dropzone.classList.add('hidden'); els.dropzone.classList.remove('flex'); }
  });
  els.drop.addEventListener('dragover', function (e) { if (external(e)) e.preventDefault(); });
  els.drop.addEventListener('drop', function (e) {
    if (!external(e)) return;
    e.preventDefault();
    dragDepth = 0;
    els.dropzone.classList.add('hidden');
    els.dropzone.classList.remove('flex');
    uploadFiles(e.dataTransfer.files);
  });

  els.filter.addEventListener('input', render);
  load();
}

start();
