// The files page's state: the folder shown, its entries and the folders, and what follows from
// them alone (names, sizes, kinds, the filter, the folder tree's order, an upload's outcome).
// No DOM here: the view and the events build on it, and the page's unit tests run it under node.

export var state = { folder: 0, files: [], folders: [] };

export function iconKind(f) {
  if (f.kind === 'doc' || f.kind === 'sheet') return f.kind;
  if ((f.content_type || '').indexOf('image/') === 0) return 'image';
  if (f.ext === 'pdf') return 'pdf';
  return 'file';
}
export function displayName(f) {
  return f.kind === 'file' && f.ext ? f.name + '.' + f.ext : f.name;
}
export function size(n) {
  if (n < 1024) return n + ' B';
  if (n < 1048576) return (n / 1024).toFixed(n < 10240 ? 1 : 0) + ' KB';
  return (n / 1048576).toFixed(1) + ' MB';
}
// What an upload its owner may convert becomes: 'doc', 'sheet' or '' (none).
export function convertKind(f) {
  if (f.kind !== 'file' || !f.is_owner) return '';
  if (['md', 'markdown', 'txt', 'docx'].indexOf(f.ext) >= 0) return 'doc';
  if (['csv', 'xlsx'].indexOf(f.ext) >= 0) return 'sheet';
  return '';
}
export function openURL(f) {
  return '/files/view?id=' + encodeURIComponent(f.id);
}

// The entries whose shown name holds the filter's text (any case), and the title of the list.
export function shownFiles(filter) {
  var q = (filter || '').trim().toLowerCase();
  return state.files.filter(function (f) { return !q || displayName(f).toLowerCase().indexOf(q) >= 0; });
}
export function folderTitle() {
  var folder = state.folders.filter(function (x) { return x.id === state.folder; })[0];
  return folder ? folder.name : 'All files';
}

// The folder tree as rows in order: All files, then each folder under its parent by name, a
// level deeper each; a folder whose parent is not listed shows at the top.
export function treeRows() {
  var rows = [{ id: 0, name: 'All files', depth: 0, count: 0 }];
  var byParent = {};
  state.folders.forEach(function (f) { (byParent[f.parent_id || 0] = byParent[f.parent_id || 0] || []).push(f); });
  var ids = {};
  state.folders.forEach(function (f) { ids[f.id] = true; });
  function walk(parent, depth) {
    (byParent[parent] || []).slice().sort(function (a, b) { return a.name.localeCompare(b.name); })
      .forEach(function (f) { rows.push({ id: f.id, name: f.name, depth: depth, count: f.file_count }); walk(f.id, depth + 1); });
  }
  walk(0, 1);
  state.folders.forEach(function (f) {
    if (f.parent_id && !ids[f.parent_id]) { rows.push({ id: f.id, name: f.name, depth: 1, count: f.file_count }); walk(f.id, 2); }
  });
  return rows;
}

// Each person's access in a share answer, by address: 'edit' or 'read'.
export function accessByPerson(shares) {
  var current = {};
  (shares || []).forEach(function (s) { current[s.shared_with] = s.can_edit ? 'edit' : 'read'; });
  return current;
}

// An upload's answer: one line per file and how many came in.
export function uploadOutcome(outcomes) {
  var ok = 0;
  var lines = (outcomes || []).map(function (o) {
    if (!o.error) ok++;
    return { error: !!o.error, text: (o.error ? '✕ ' : '✓ ') + o.filename + (o.error ? ' — ' + o.error : '') };
  });
  return { ok: ok, total: lines.length, lines: lines };
}
