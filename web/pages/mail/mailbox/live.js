// Live rows: messages that arrive (the shell's event dispatcher and the 30 s catch-up) join the
// list, rows changed elsewhere are read again, rows moved out of the view leave it, and a list
// shown while the first synchronisation fills the store follows it until it settles.
import { request } from '../../shared/request.js';
import { meta, scopedURL } from '../shared/view.js';
import { arrivingIds, removesFromView, restateTargets, settleTurn } from './state.js';
import {
  list, rows, isShown, setMeta, currentListSort, applyListSelection, setCount, shownCount, updateCount,
  fetchListPage, fetchRows, observeSentinel
} from './view.js';

function currentView() { return meta('label-slug') || (window.getCurrentMailbox ? window.getCurrentMailbox() : '') || 'inbox'; }
function rowIds() { return rows().map(function (r) { return r.dataset.messageId; }); }

// Rows whose star, read state or labels changed elsewhere (another tab, a delegate): those
// rows are read again and replaced where they stand, so scroll position and selection stay.
var restateWanted = {}, restateTimer = null;
function restateRows(ids) {
  ids.forEach(function (id) { restateWanted[String(Number(id))] = true; });
  clearTimeout(restateTimer);
  restateTimer = setTimeout(function () {
    var wanted = restateWanted;
    restateWanted = {};
    var shown = rowIds().filter(function (id) { return wanted[id]; });
    if (!shown.length) return;
    fetchRows(shown).then(function (fresh) {
      shown.forEach(function (id) {
        var cur = list() && list().querySelector('[data-message-id="' + id + '"]');
        if (cur && fresh[id]) cur.replaceWith(document.importNode(fresh[id], true));
      });
      applyListSelection();
    }).catch(function () {});
  }, 150);
}

// A list left without rows takes the server's first page again: the rows beyond those that
// were shown, or the empty state.
function refillIfEmpty() {
  var l = list();
  if (!l || rows().length) return;
  fetchListPage(1).then(function (doc) {
    var fresh = doc.getElementById('message-list');
    if (!fresh || list() !== l || rows().length) return;
    l.replaceChildren.apply(l, Array.prototype.map.call(fresh.childNodes, function (n) { return document.importNode(n, true); }));
    setMeta('current-page', '1');
    var count = doc.getElementById('message-count-label');
    if (count) setCount(Number(count.dataset.total) || 0);
    observeSentinel();
    applyListSelection();
    watchFirstSync();
  }).catch(function () {});
}

// New messages of this view get their rows from the server; resolves to the number added.
function insertRows(msgs) {
  var l = list();
  if (!l || meta('search-query')) return Promise.resolve(0);
  var ids = arrivingIds(msgs, currentView(), isShown);
  if (!ids.length) return Promise.resolve(0);
  return fetchRows(ids).then(function (fresh) {
    if (list() !== l) return 0;  // another list took its place meanwhile
    var asc = currentListSort() === 'asc';
    var added = 0;
    // Oldest of the batch first, so the newest ends on top.
    ids.sort(function (a, b) { return a - b; }).forEach(function (id) {
      if (!fresh[id] || isShown(id)) return;
      var empty = l.querySelector('[data-empty-state]');
      if (empty) empty.remove();
      var row = document.importNode(fresh[id], true);
      if (asc) l.insertBefore(row, document.getElementById('infinite-scroll-sentinel'));
      else l.insertBefore(row, l.firstChild);
      added++;
    });
    // At most 50 children: drop from the end holding the oldest rows.
    while (l.children.length > 50) {
      var victim = asc ? l.querySelector('[data-message-id]') : rows().pop();
      if (!victim) break;
      victim.remove();
    }
    if (added) updateCount(added);
    return added;
  });
}

// Arrivals within a moment of each other share one request.
var arriving = [], arriveTimer = null;
export function onNewMessage(e) {
  arriving.push(e.detail || {});
  if (arriveTimer) return;
  arriveTimer = setTimeout(function () {
    var batch = arriving;
    arriving = [];
    arriveTimer = null;
    insertRows(batch).catch(function () {});
  }, 30);
}

var reloadTimer = null;
export function onLabelsChanged(e) {
  var p = e.detail || {};
  if (!list()) return;
  if (!p.action) {
    clearTimeout(reloadTimer);
    reloadTimer = setTimeout(function () { window.htmxRefresh(); }, 300);
    return;
  }
  if (!removesFromView(currentView(), p.action)) {
    // A whole label marked read or unread changes every row shown.
    var ids = restateTargets(p, rowIds());
    if (ids) restateRows(ids);
    return;
  }
  if (!p.messageIds) return;
  var removed = 0;
  p.messageIds.forEach(function (id) {
    var r = list().querySelector('[data-message-id="' + Number(id) + '"]');
    if (r) { r.remove(); removed++; }
  });
  if (removed) updateCount(-removed);
  refillIfEmpty();
}

// The first page as the server has it now, merged into the list: rows not shown yet take
// their place among the shown ones (in the server's order), shown rows stay where they are
// (scroll position and selection hold), and the counter and the next-page element follow the
// server's total. This is how a list opened while the first synchronisation still fills the
// store grows to the whole mailbox without a reload. Resolves to whether anything changed.
export function refreshListHead() {
  var l = list();
  if (!l || meta('search-query')) return Promise.resolve(false);
  var before = shownCount();
  return fetchListPage(1).then(function (doc) {
    if (list() !== l) return false;
    var fresh = doc.querySelectorAll('#message-list [data-message-id]');
    var prev = null, added = 0;
    Array.prototype.forEach.call(fresh, function (row) {
      var cur = l.querySelector('[data-message-id="' + row.dataset.messageId + '"]');
      if (cur) { prev = cur; return; }
      var el = document.importNode(row, true);
      if (prev) prev.after(el);
      else l.insertBefore(el, l.firstChild);
      prev = el;
      added++;
    });
    if (added) {
      var empty = l.querySelector('[data-empty-state]');
      if (empty) empty.remove();
    }
    var count = doc.getElementById('message-count-label');
    var total = count ? Number(count.dataset.total) : NaN;
    if (!isNaN(total)) setCount(total);
    // More on the server than is loaded: offer the next page.
    var loaded = rows().length;
    var sentinel = document.getElementById('infinite-scroll-sentinel');
    if (!isNaN(total) && total > loaded && !sentinel) {
      var s = doc.getElementById('infinite-scroll-sentinel');
      if (s) { l.appendChild(document.importNode(s, true)); observeSentinel(); }
    } else if (sentinel && sentinel !== l.lastElementChild) {
      l.appendChild(sentinel);
    }
    if (added) applyListSelection();
    return added > 0 || shownCount() !== before;
  }).catch(function () { return false; });
}

// After a list is shown, its head is read again every 3 s for as long as it keeps changing
// (a synchronisation landing), and given up after 10 quiet turns; the 30 s catch-up goes on.
var settleTimer = null, quietTurns = 0;
function settle() {
  clearTimeout(settleTimer);
  if (!list() || meta('search-query') || document.hidden) return;
  refreshListHead().then(function (changed) {
    var turn = settleTurn(changed, quietTurns);
    quietTurns = turn.quiet;
    if (changed) window.refreshLabelCounts();
    if (turn.again) settleTimer = setTimeout(settle, 3000);
  });
}
export function startSettling() {
  quietTurns = 0;
  clearTimeout(settleTimer);
  settleTimer = setTimeout(settle, 3000);
}

function highestId() {
  return rows().reduce(function (m, r) { return Math.max(m, Number(r.dataset.messageId) || 0); }, 0);
}
// An answer that is not JSON ends the catch-up like a refusal.
function notJSON() { throw new Error('not JSON'); }
export function catchUp() {
  if (!list() || meta('search-query')) return;
  var url = scopedURL('/api/messages/since?mailbox=' + encodeURIComponent(currentView()) + '&afterId=' + highestId());
  request('GET', url, undefined, undefined, { signedOut: 'unauthorized', notJSON: notJSON }).then(function (d) {
    return d && d.messages ? insertRows(d.messages) : 0;
  }).then(function (added) {
    if (added) window.refreshLabelCounts();
    return refreshListHead();
  }).then(function (changed) {
    if (changed) { window.refreshLabelCounts(); startSettling(); }
  }).catch(function () {});
}

// While the first synchronisation fills an empty inbox, the list shows its progress, read
// from the server again every 2 s until rows come (they join the list) or the run ends (the
// ordinary empty state takes its place).
var firstSyncTimer = null;
export function watchFirstSync() {
  clearTimeout(firstSyncTimer);
  var l = list();
  if (!l || !l.querySelector('[data-first-sync]')) return;
  firstSyncTimer = setTimeout(function () {
    fetchListPage(1).then(function (doc) {
      var fresh = doc.getElementById('message-list');
      if (list() !== l || !fresh) return;
      if (fresh.querySelector('[data-message-id]')) return refreshListHead();
      var shown = l.querySelector('[data-empty-state]'), next = fresh.querySelector('[data-empty-state]');
      if (shown && next) shown.replaceWith(document.importNode(next, true));
    }).catch(function () {}).then(watchFirstSync);
  }, 2000);
}
