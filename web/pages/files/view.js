// The files page's view: the rows of the folder shown and the folder tree, drawn from the state.
// What a row's menu and a tree link do comes from list.js.

import { el, svgIcon } from '../shared/dom.js';
import { displayName, folderTitle, iconKind, openURL, shownFiles, size, state, treeRows } from './state.js';
import { els } from './page.js';

var ICONS = {
  doc: { color: 'text-blue-600 bg-blue-50', path: 'M14 3H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V9zM14 3v6h6M8 13h8M8 17h5' },
  sheet: { color: 'text-emerald-600 bg-emerald-50', path: 'M4 4h16v16H4zM4 10h16M4 15h16M10 4v16' },
  image: { color: 'text-purple-600 bg-purple-50', path: 'M4 5h16v14H4zM8 11a2 2 0 1 0 0-4 2 2 0 0 0 0 4zM20 16l-5-5-8 8' },
  pdf: { color: 'text-red-600 bg-red-50', path: 'M14 3H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V9zM14 3v6h6' },
  file: { color: 'text-gray-600 bg-gray-100', path: 'M14 3H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V9zM14 3v6h6' },
  folder: { color: 'text-amber-600 bg-amber-50', path: 'M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z' }
};
function icon(kind) {
  var spec = ICONS[kind] || ICONS.file;
  var box = el('span', 'qv-file-icon flex h-8 w-8 shrink-0 items-center justify-center rounded-lg ' + spec.color);
  box.appendChild(svgIcon(spec.path, 'h-4 w-4'));
  return box;
}
function when(t) {
  var d = new Date(t);
  if (isNaN(d)) return '';
  var same = d.toDateString() === new Date().toDateString();
  return same ? d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })
    : d.toLocaleDateString([], { year: 'numeric', month: 'short', day: 'numeric' });
}

// The folder's rows; a row's ⋯ button calls onMenu(button, entry).
export function renderList(onMenu) {
  var list = shownFiles(els.filter.value);
  els.title.textContent = folderTitle();
  els.subtitle.textContent = list.length + (list.length === 1 ? ' item' : ' items');
  els.rows.textContent = '';
  els.empty.classList.toggle('hidden', list.length > 0);
  els.empty.classList.toggle('flex', list.length === 0);
  list.forEach(function (f) { els.rows.appendChild(row(f, onMenu)); });
}

function row(f, onMenu) {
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
  btn.addEventListener('click', function (e) { e.stopPropagation(); onMenu(btn, f); });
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

// The sidebar's folder tree; a link's click calls on.open(folder, href), an entry dropped on it
// on.drop(entry id, folder).
export function renderTree(on) {
  if (!els.tree) return;
  els.tree.textContent = '';
  treeRows().forEach(function (r) {
    var id = r.id;
    var a = el('a', 'qv-side-link qv-folder-link' + (state.folder === id ? ' qv-current' : ''));
    a.href = id ? '/files?folder=' + id : '/files';
    a.style.paddingLeft = (12 + r.depth * 14) + 'px';
    a.dataset.folder = String(id);
    a.appendChild(icon('folder'));
    a.appendChild(el('span', 'flex-1 truncate', r.name));
    if (r.count) a.appendChild(el('span', 'text-xs text-gray-400', String(r.count)));
    a.addEventListener('click', function (e) {
      e.preventDefault();
      on.open(id, a.href);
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
      if (fileID) on.drop(fileID, id);
    });
    els.tree.appendChild(a);
  });
}

// An upload's box in the uploads column: its label, percentage, bar and outcome lines.
export function uploadBox(count) {
  var box = el('div', 'qv-upload rounded-xl border border-gray-200 bg-white p-3');
  var head = el('div', 'mb-2 flex items-center justify-between text-sm');
  var label = el('span', 'font-medium text-gray-900', 'Uploading ' + count + (count === 1 ? ' file' : ' files'));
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
  return {
    box: box,
    progress: function (p) { fill.style.width = p + '%'; pct.textContent = p + '%'; },
    done: function (text) { fill.style.width = '100%'; label.textContent = text; pct.textContent = ''; },
    line: function (text, error) { results.appendChild(el('li', error ? 'text-red-600' : 'text-gray-600', text)); },
    failed: function (text) { label.textContent = 'Upload failed'; results.appendChild(el('li', 'text-red-600', text)); }
  };
}
