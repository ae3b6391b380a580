// The mail list on the page: its rows and metas, the checkboxes and the bulk toolbar, the
// counter, the keyboard cursor, and the list's fragments read from the server (next pages,
// fresh rows) merged in where they belong.
import { fetchFragment, meta, selectAllMode, setSelectAllMode, userLabels, labelMenuButton } from '../shared/view.js';
import {
  selectionKey, restoreSnapshot, toolbarState, selectAllState, listSort, listQuery, chunks, cursorIndex,
  messageCount, shownTotal
} from './state.js';

export function list() { return document.getElementById('message-list'); }
export function rows() { var l = list(); return l ? Array.prototype.slice.call(l.querySelectorAll('[data-message-id]')) : []; }
export function isShown(id) { var l = list(); return !!(l && l.querySelector('[data-message-id="' + Number(id) + '"]')); }
export function setMeta(id, value) {
  var m = document.getElementById(id);
  if (!m) {
    var view = document.getElementById('mailbox-view');
    if (!view) return;
    m = document.createElement('meta');
    m.id = id; m.setAttribute('name', id);
    view.insertBefore(m, view.firstChild);
  }
  m.setAttribute('content', value);
}
export function currentListSort() { return listSort(meta('list-sort'), window.location.search); }

// ---- Selection ------------------------------------------------------------------------------

// What a label picked in the toolbar's menus does (kind "add" or "remove"); set by the events.
var onLabelPick = function () {};
export function setLabelPick(fn) { onLabelPick = fn; }

export function currentSelectionKey() { return selectionKey(window.location.pathname, window.location.search); }
export function forgetSelection() { try { sessionStorage.removeItem(currentSelectionKey()); } catch (e) {} }
export function checkedIds() {
  return rows().filter(function (r) { var c = r.querySelector('.msg-checkbox'); return c && c.checked; })
    .map(function (r) { return Number(r.dataset.messageId); });
}
export function syncListSelection() {
  try {
    sessionStorage.setItem(currentSelectionKey(), JSON.stringify({ ids: checkedIds(), all: selectAllMode() }));
  } catch (e) {}
}
export function applyListSelection() {
  if (!list()) return;
  var saved = null;
  try { saved = JSON.parse(sessionStorage.getItem(currentSelectionKey()) || 'null'); } catch (e) {}
  if (saved) {
    var snap = restoreSnapshot(saved);
    setSelectAllMode(snap.all);
    rows().forEach(function (r) {
      var c = r.querySelector('.msg-checkbox');
      if (c) c.checked = snap.checks(r.dataset.messageId);
    });
  }
  updateBulkToolbar();
}
// A row's checkbox changed (this: the box).
export function onCheckboxChange() {
  if (!this || !this.checked) setSelectAllMode(false);
  syncListSelection();
  updateBulkToolbar();
}
export function toggleSelectAll(on) {
  rows().forEach(function (r) { var c = r.querySelector('.msg-checkbox'); if (c) c.checked = on; });
  setSelectAllMode(selectAllState(on, rows().length, document.getElementById('infinite-scroll-sentinel') !== null));
  syncListSelection();
  updateBulkToolbar();
}
export function updateBulkToolbar() {
  var ids = checkedIds();
  var bar = document.getElementById('bulk-toolbar');
  var master = document.getElementById('select-all-checkbox');
  var count = document.getElementById('bulk-count');
  var notice = document.getElementById('select-all-notice');
  var all = rows();
  var st = toolbarState(ids.length, all.length, selectAllMode());
  if (master) {
    master.checked = st.master;
    master.indeterminate = st.indeterminate;
  }
  if (bar) { bar.classList.toggle('hidden', !st.bar); bar.classList.toggle('flex', st.bar); }
  if (count) count.textContent = st.count;
  if (notice) {
    notice.classList.toggle('hidden', !selectAllMode());
    notice.innerHTML = selectAllMode()
      ? window.escapeHtml(st.notice) + ' · <button type="button" class="text-blue-600 hover:underline" onclick="toggleSelectAll(false)">Clear selection</button>'
      : '';
  }
  all.forEach(function (r) {
    var c = r.querySelector('.msg-checkbox');
    r.classList.toggle('qv-selected', !!(c && c.checked));
  });
  fillLabelMenu();
}
function fillLabelMenu() {
  var labels = userLabels();
  ['add', 'remove'].forEach(function (kind) {
    var box = document.querySelector('[data-label-menu="' + kind + '"]');
    if (!box || box.dataset.filled === String(labels.length)) return;
    box.dataset.filled = String(labels.length);
    box.innerHTML = labels.length ? '' : '<p class="px-3 py-1.5 text-sm text-gray-500">No labels</p>';
    labels.forEach(function (l) {
      box.appendChild(labelMenuButton(l, function () { onLabelPick(kind, l); }));
    });
  });
}

// ---- The star -------------------------------------------------------------------------------

export function flipStar(btn) {
  var on = btn.textContent.trim() !== '⭐';
  btn.textContent = on ? '⭐' : '☆';
  btn.classList.toggle('text-amber-400', on);
  btn.classList.toggle('text-gray-300', !on);
}

// ---- The counter ----------------------------------------------------------------------------

// The counter says how many messages the view holds on the server (not how many rows are
// loaded): live changes move it by what they add or remove.
export function setCount(n) {
  var label = document.getElementById('message-count-label');
  if (!label) return;
  var c = messageCount(n);
  label.dataset.total = String(c.total);
  label.textContent = c.text;
}
export function shownCount() {
  var label = document.getElementById('message-count-label');
  return shownTotal(label ? label.dataset.total : undefined, rows().length);
}
export function updateCount(delta) { setCount(shownCount() + delta); }

// ---- Keyboard cursor ------------------------------------------------------------------------

// The row itself, so rows merged in above it or a sidebar refresh do not move it; a new list
// drops it with its rows.
var cursorEl = null;
export function cursorRow() { return cursorEl && cursorEl.isConnected ? cursorEl : null; }
export function dropStaleCursor() { if (!cursorRow()) cursorEl = null; }
function setCursor(i) {
  var all = rows();
  if (!all.length) return;
  cursorEl = all[i];
  all.forEach(function (r) { var on = r === cursorEl; r.classList.toggle('ring-2', on); r.classList.toggle('ring-inset', on); r.classList.toggle('ring-blue-400', on); });
  cursorEl.scrollIntoView({ block: 'nearest' });
}
// dir +1 is towards newer mail (j), -1 towards older (k), as in the message view.
export function qvListMove(dir) {
  if (!list()) return false;
  var at = cursorRow() ? rows().indexOf(cursorEl) : -1;
  setCursor(cursorIndex(at, dir, currentListSort(), rows().length));
  return true;
}

// ---- Fragments from the server --------------------------------------------------------------

// The current list's fragment with its search and sort, name and value first, parsed.
function fetchListFragment(name, value) {
  var q = listQuery(name, value, meta('search-query'), window.location.search, meta('list-sort'));
  return fetchFragment(window.location.pathname + '?' + q);
}
// One page of the current list as the server renders it now.
export function fetchListPage(n) { return fetchListFragment('page', String(n)); }
// The rows of these messages as the server renders them now for the current list, by id, in
// requests of at most 50; a message the server does not show the account is absent.
export function fetchRows(ids) {
  return Promise.all(chunks(ids, 50).map(function (part) { return fetchListFragment('ids', part.join(',')); })).then(function (docs) {
    var byId = {};
    docs.forEach(function (doc) {
      Array.prototype.forEach.call(doc.querySelectorAll('[data-message-id]'), function (r) { byId[r.dataset.messageId] = r; });
    });
    return byId;
  });
}

// ---- Infinite scroll ------------------------------------------------------------------------

var loadingPage = false, observer = null;
export function fetchNextMessagePage() {
  var l = list();
  if (!l || loadingPage) return Promise.resolve(false);
  var sentinel = document.getElementById('infinite-scroll-sentinel');
  if (!sentinel) return Promise.resolve(false);
  loadingPage = true;
  var next = (Number(meta('current-page')) || 1) + 1;
  return fetchListPage(next).then(function (doc) {
    var got = doc.querySelectorAll('#message-list [data-message-id]');
    var have = {};
    rows().forEach(function (r) { have[r.dataset.messageId] = true; });
    var old = document.getElementById('infinite-scroll-sentinel');
    if (old) old.remove();
    Array.prototype.forEach.call(got, function (row) {
      if (!have[row.dataset.messageId]) l.appendChild(document.importNode(row, true));
    });
    var s = doc.getElementById('infinite-scroll-sentinel');
    if (s) { l.appendChild(document.importNode(s, true)); observeSentinel(); }
    if (got.length) setMeta('current-page', String(next));
    applyListSelection();
    return got.length > 0;
  }).catch(function () { return false; }).then(function (v) { loadingPage = false; return v; });
}
export function observeSentinel() {
  var s = document.getElementById('infinite-scroll-sentinel');
  if (!s || !window.IntersectionObserver) return;
  if (observer) observer.disconnect();
  observer = new IntersectionObserver(function (entries) {
    entries.forEach(function (e) { if (e.isIntersecting) fetchNextMessagePage(); });
  }, { root: document.getElementById('main-content'), threshold: 0.1 });
  observer.observe(s);
}
