// The mail list's page script: row opening, selection (kept across list renders), the bulk
// toolbar, infinite scroll, the sort toggle, j/k/Enter/s on the list, and live rows from the
// shell's event dispatcher and the catch-up poll. Loaded once per page; everything it binds is
// delegated from the document, so lists swapped in later need no setup.
(function () {
  'use strict';

  function list() { return document.getElementById('message-list'); }
  function meta(id) { var m = document.getElementById(id); return m ? m.getAttribute('content') || '' : ''; }
  function setMeta(id, value) {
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
  function rows() { var l = list(); return l ? Array.prototype.slice.call(l.querySelectorAll('[data-message-id]')) : []; }
  var esc = window.escapeHtml;  // escape.js
  function scopedURL(path) {
    return path + (path.indexOf('?') < 0 ? '?' : '&') + (window.accountParam ? window.accountParam() : '');
  }
  // One entry of a labels menu: colour dot and name. The message view's menu uses it too
  // (message-detail.js loads after this script).
  window.labelMenuButton = function (l, onclick) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'qv-menu-item flex w-full items-center gap-2 text-left';
    b.innerHTML = '<span class="h-2.5 w-2.5 rounded-full"></span><span class="truncate"></span>';
    b.firstChild.style.backgroundColor = l.color || '#6b7280';
    b.lastChild.textContent = l.name;
    b.onclick = onclick;
    return b;
  };

  // ---- Selection ----------------------------------------------------------------------------
  window.selectAllMode = false;
  window.selectAllIds = [];
  // Keyboard position: the row itself, so rows merged in above it or a sidebar refresh
  // do not move it; a new list drops it with its rows.
  var cursorEl = null;

  function selectionKey() {
    var parts = window.location.pathname.split('/').slice(0, 5).join('/');
    return 'qvSel:' + parts + window.location.search;
  }
  function checkedIds() {
    return rows().filter(function (r) { var c = r.querySelector('.msg-checkbox'); return c && c.checked; })
      .map(function (r) { return Number(r.dataset.messageId); });
  }
  window.syncListSelection = function () {
    try {
      sessionStorage.setItem(selectionKey(), JSON.stringify({ ids: checkedIds(), all: !!window.selectAllMode }));
    } catch (e) {}
  };
  window.applyListSelection = function () {
    if (!list()) return;
    var saved = null;
    try { saved = JSON.parse(sessionStorage.getItem(selectionKey()) || 'null'); } catch (e) {}
    if (saved) {
      window.selectAllMode = !!saved.all;
      var want = {};
      (saved.ids || []).forEach(function (id) { want[id] = true; });
      rows().forEach(function (r) {
        var c = r.querySelector('.msg-checkbox');
        if (c) c.checked = window.selectAllMode || !!want[r.dataset.messageId];
      });
    }
    window.updateBulkToolbar();
  };
  window.onCheckboxChange = function () {
    if (!this || !this.checked) window.selectAllMode = false;
    window.syncListSelection();
    window.updateBulkToolbar();
  };
  window.toggleSelectAll = function (on) {
    rows().forEach(function (r) { var c = r.querySelector('.msg-checkbox'); if (c) c.checked = on; });
    window.selectAllMode = on && rows().length > 0 && document.getElementById('infinite-scroll-sentinel') !== null;
    window.syncListSelection();
    window.updateBulkToolbar();
  };
  window.updateBulkToolbar = function () {
    var ids = checkedIds();
    window.selectAllIds = ids;
    var bar = document.getElementById('bulk-toolbar');
    var master = document.getElementById('select-all-checkbox');
    var count = document.getElementById('bulk-count');
    var notice = document.getElementById('select-all-notice');
    var all = rows();
    if (master) {
      master.checked = all.length > 0 && ids.length === all.length;
      master.indeterminate = ids.length > 0 && ids.length < all.length;
    }
    if (bar) { bar.classList.toggle('hidden', ids.length === 0); bar.classList.toggle('flex', ids.length > 0); }
    if (count) count.textContent = ids.length ? ids.length + ' selected' : '';
    if (notice) {
      notice.classList.toggle('hidden', !window.selectAllMode);
      notice.innerHTML = window.selectAllMode
        ? esc(ids.length + ' messages selected') + ' · <button type="button" class="text-blue-600 hover:underline" onclick="toggleSelectAll(false)">Clear selection</button>'
        : '';
    }
    all.forEach(function (r) {
      var c = r.querySelector('.msg-checkbox');
      r.classList.toggle('qv-selected', !!(c && c.checked));
    });
    fillLabelMenu();
  };
  function fillLabelMenu() {
    var labels = (window.__quorvaneLabels || []).filter(function (l) { return !l.is_system; });
    ['add', 'remove'].forEach(function (kind) {
      var box = document.querySelector('[data-label-menu="' + kind + '"]');
      if (!box || box.dataset.filled === String(labels.length)) return;
      box.dataset.filled = String(labels.length);
      box.innerHTML = labels.length ? '' : '<p class="px-3 py-1.5 text-sm text-gray-500">No labels</p>';
      labels.forEach(function (l) {
        box.appendChild(window.labelMenuButton(l, function () {
          bulk(kind === 'add' ? 'add-label' : 'remove-label', { label_id: l.id });
        }));
      });
    });
  }

  // ---- Actions ------------------------------------------------------------------------------
  function postJSON(url, body) {
    return fetch(url, {
      method: 'POST', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' }, body: body ? JSON.stringify(body) : undefined
    }).then(function (r) {
      return r.text().then(function (t) {
        var d = {};
        try { d = JSON.parse(t); } catch (e) {}
        if (!r.ok) throw new Error((d && d.error) || 'Request failed (' + r.status + ')');
        return d;
      });
    });
  }
  function bulk(action, extra) {
    var ids = checkedIds();
    if (!ids.length) return;
    var path = action === 'not-spam' ? '/api/messages/bulk/not-spam' : '/api/messages/bulk/' + action;
    var body = Object.assign({ message_ids: ids }, extra || {});
    if (action === 'unread') { path = '/api/messages/bulk/read'; body.is_read = false; }
    if (action === 'read') body.is_read = true;
    postJSON(scopedURL(path), body).then(function () {
      try { sessionStorage.removeItem(selectionKey()); } catch (e) {}
      window.selectAllMode = false;
      window.htmxRefresh();
      window.refreshLabelCounts();
    }).catch(function (e) { window.showToast(e.message, 'error'); });
  }
  window.qvBulkAction = bulk;

  window.toggleStar = function (id, btn) {
    postJSON(scopedURL('/api/messages/star?id=' + encodeURIComponent(id))).then(function () {
      var on = btn.textContent.trim() !== '⭐';
      btn.textContent = on ? '⭐' : '☆';
      btn.classList.toggle('text-amber-400', on);
      btn.classList.toggle('text-gray-300', !on);
    }).catch(function (e) { window.showToast(e.message, 'error'); });
  };
  window.markAllReadShortcut = function () {
    var slug = meta('label-slug');
    if (!slug) return;
    if (window.qvMarkAllRead) return window.qvMarkAllRead(slug, true);
    postJSON(scopedURL('/api/mailbox/mark-all-read?label=' + encodeURIComponent(slug)))
      .then(function () { window.htmxRefresh(); window.refreshLabelCounts(); })
      .catch(function (e) { window.showToast(e.message, 'error'); });
  };
  window.saveCurrentSearch = function () {
    var q = (document.getElementById('search-input') || {}).value || '';
    if (!q.trim()) return window.showToast('Type a search first', 'error');
    var name = window.prompt('Name this search', q.trim());
    if (!name) return;
    postJSON(scopedURL('/api/saved-searches/create'), { name: name, query: q.trim() })
      .then(function () { window.location.reload(); })
      .catch(function (e) { window.showToast(e.message, 'error'); });
  };
  window.deleteSavedSearch = function (id) {
    fetch(scopedURL('/api/saved-searches/delete?id=' + encodeURIComponent(id)), { method: 'DELETE' })
      .then(function (r) { if (!r.ok) throw new Error('Failed to delete saved search'); window.location.reload(); })
      .catch(function (e) { window.showToast(e.message, 'error'); });
  };

  // ---- Infinite scroll and sorting ----------------------------------------------------------
  var loadingPage = false, observer = null;
  window.currentListSort = function () {
    var m = meta('list-sort');
    if (m === 'asc' || m === 'desc') return m;
    return new URLSearchParams(window.location.search).get('sort') === 'asc' ? 'asc' : 'desc';
  };
  // A page of ours as its fragment, parsed; a lapsed session goes to sign-in. The message view
  // uses it too (message-detail.js loads after this script).
  window.qvFetchFragment = function (url) {
    return fetch(url, { headers: { 'HX-Request': 'true' }, credentials: 'same-origin' }).then(function (r) {
      if (r.status === 401) { window.authExpiredRedirect(); throw new Error('unauthorized'); }
      if (!r.ok) throw new Error('status ' + r.status);
      return r.text();
    }).then(function (html) { return new DOMParser().parseFromString(html, 'text/html'); });
  };
  // The current list's fragment with its search and sort, name and value first, parsed.
  function fetchListFragment(name, value) {
    var params = new URLSearchParams();
    params.set(name, value);
    var q = meta('search-query');
    if (q) params.set('q', q);
    var urlSort = new URLSearchParams(window.location.search).get('sort');
    if (urlSort) params.set('sort', urlSort);
    else if (meta('list-sort') && meta('list-sort') !== 'desc') params.set('sort', meta('list-sort'));
    return window.qvFetchFragment(window.location.pathname + '?' + params.toString());
  }
  // One page of the current list as the server renders it now.
  function fetchListPage(n) { return fetchListFragment('page', String(n)); }
  // The rows of these messages as the server renders them now for the current list, by id, in
  // requests of at most 50; a message the server does not show the account is absent.
  function fetchRows(ids) {
    var asks = [];
    for (var i = 0; i < ids.length; i += 50) asks.push(fetchListFragment('ids', ids.slice(i, i + 50).join(',')));
    return Promise.all(asks).then(function (docs) {
      var byId = {};
      docs.forEach(function (doc) {
        Array.prototype.forEach.call(doc.querySelectorAll('[data-message-id]'), function (r) { byId[r.dataset.messageId] = r; });
      });
      return byId;
    });
  }
  window.fetchNextMessagePage = function () {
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
      window.applyListSelection();
      return got.length > 0;
    }).catch(function () { return false; }).then(function (v) { loadingPage = false; return v; });
  };
  // Rows whose star, read state or labels changed elsewhere (another tab, a delegate): those
  // rows are read again and replaced where they stand, so scroll position and selection stay.
  var restateWanted = {}, restateTimer = null;
  function restateRows(ids) {
    ids.forEach(function (id) { restateWanted[String(Number(id))] = true; });
    clearTimeout(restateTimer);
    restateTimer = setTimeout(function () {
      var wanted = restateWanted;
      restateWanted = {};
      var shown = rows().map(function (r) { return r.dataset.messageId; }).filter(function (id) { return wanted[id]; });
      if (!shown.length) return;
      fetchRows(shown).then(function (fresh) {
        shown.forEach(function (id) {
          var cur = list() && list().querySelector('[data-message-id="' + id + '"]');
          if (cur && fresh[id]) cur.replaceWith(document.importNode(fresh[id], true));
        });
        window.applyListSelection();
      }).catch(function () {});
    }, 150);
  }
  function observeSentinel() {
    var s = document.getElementById('infinite-scroll-sentinel');
    if (!s || !window.IntersectionObserver) return;
    if (observer) observer.disconnect();
    observer = new IntersectionObserver(function (entries) {
      entries.forEach(function (e) { if (e.isIntersecting) window.fetchNextMessagePage(); });
    }, { root: document.getElementById('main-content'), threshold: 0.1 });
    observer.observe(s);
  }
  window.initInfiniteScroll = observeSentinel;

  window.toggleSortOrder = function () {
    var next = window.currentListSort() === 'asc' ? 'desc' : 'asc';
    fetch('/api/settings', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ sort_order: next }) })
      .catch(function () {});
    try { sessionStorage.removeItem(selectionKey()); } catch (e) {}
    var p = new URLSearchParams(window.location.search);
    p.set('sort', next);
    p.delete('page');
    window.htmxNavigate(window.location.pathname + '?' + p.toString());
  };

  // ---- Keyboard on the list (the shell routes j/k through gotoNeighborMessage) ---------------
  function setCursor(i) {
    var all = rows();
    if (!all.length) return;
    cursorEl = all[Math.max(0, Math.min(all.length - 1, i))];
    all.forEach(function (r) { var on = r === cursorEl; r.classList.toggle('ring-2', on); r.classList.toggle('ring-inset', on); r.classList.toggle('ring-blue-400', on); });
    cursorEl.scrollIntoView({ block: 'nearest' });
  }
  function cursorRow() { return cursorEl && cursorEl.isConnected ? cursorEl : null; }
  // dir +1 is towards newer mail (j), -1 towards older (k), as in the message view: up the
  // list when it is newest first, down when it is oldest first.
  window.qvListMove = function (dir) {
    if (!list()) return false;
    var step = window.currentListSort() === 'asc' ? dir : -dir;
    var at = cursorRow() ? rows().indexOf(cursorEl) : -1;
    setCursor(at < 0 ? 0 : at + step);
    return true;
  };
  document.addEventListener('keydown', function (e) {
    if (!list() || e.ctrlKey || e.altKey || e.metaKey) return;
    var t = e.target;
    if (t && (/INPUT|TEXTAREA|SELECT/.test(t.tagName) || t.isContentEditable)) return;
    var row = cursorRow();
    if (e.key === 'Enter' && row) { e.preventDefault(); window.htmxNavigate(row.dataset.href); }
    else if (e.key === 's' && row) { var b = row.querySelector('.qv-star'); if (b) window.toggleStar(row.dataset.messageId, b); }
    else if (e.key === 'x' && row) { var c = row.querySelector('.msg-checkbox'); if (c) { c.checked = !c.checked; window.onCheckboxChange.call(c); } }
  });

  // ---- Clicks -------------------------------------------------------------------------------
  document.addEventListener('click', function (e) {
    var row = e.target.closest && e.target.closest('#message-list [data-message-id]');
    if (!row) {
      var bb = e.target.closest && e.target.closest('[data-bulk]');
      if (bb) bulk(bb.dataset.bulk);
      return;
    }
    if (e.target.closest('.msg-checkbox')) return;
    var star = e.target.closest('.qv-star');
    if (star) { e.preventDefault(); window.toggleStar(star.dataset.id, star); return; }
    var ns = e.target.closest('.qv-not-spam');
    if (ns) {
      e.preventDefault();
      postJSON(scopedURL('/api/messages/ham?id=' + encodeURIComponent(ns.dataset.id)))
        .then(function () { row.remove(); window.refreshLabelCounts(); })
        .catch(function (err) { window.showToast(err.message, 'error'); });
      return;
    }
    if (e.ctrlKey || e.metaKey || e.shiftKey || e.button !== 0) return;
    window.htmxNavigate(row.dataset.href);
  });
  document.addEventListener('change', function (e) {
    if (e.target.classList && e.target.classList.contains('msg-checkbox')) window.onCheckboxChange.call(e.target);
  });

  // ---- Live rows ----------------------------------------------------------------------------
  function currentView() { return meta('label-slug') || (window.getCurrentMailbox ? window.getCurrentMailbox() : '') || 'inbox'; }
  function hasLabel(msg, slug) { return (msg.labels || []).some(function (l) { return l && l.slug === slug; }); }
  function belongs(msg, view) {
    if (view === 'spam') return hasLabel(msg, 'spam');
    if (view === 'starred') return !!msg.isStarred;
    if (view === 'all-mail') return true;
    if (view === 'trash') return hasLabel(msg, 'trash');
    return hasLabel(msg, view) && !msg.isSpam && !msg.isArchived;
  }
  // The counter says how many messages the view holds on the server (not how many rows are
  // loaded): live changes move it by what they add or remove.
  function setCount(n) {
    var label = document.getElementById('message-count-label');
    if (!label) return;
    n = Math.max(0, n);
    label.dataset.total = String(n);
    label.textContent = n + (n === 1 ? ' message' : ' messages');
  }
  function shownCount() {
    var label = document.getElementById('message-count-label');
    var n = label ? Number(label.dataset.total) : NaN;
    return isNaN(n) ? rows().length : n;
  }
  function updateCount(delta) { setCount(shownCount() + delta); }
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
      window.applyListSelection();
      watchFirstSync();
    }).catch(function () {});
  }
  function isShown(id) { var l = list(); return !!(l && l.querySelector('[data-message-id="' + Number(id) + '"]')); }
  // New messages of this view get their rows from the server; resolves to the number added.
  function insertRows(msgs) {
    var l = list();
    if (!l || meta('search-query')) return Promise.resolve(0);
    var view = currentView();
    var ids = [];
    msgs.forEach(function (msg) {
      var id = Number(msg && msg.id);
      if (id > 0 && Math.floor(id) === id && ids.indexOf(id) < 0 && !isShown(id) && belongs(msg, view)) ids.push(id);
    });
    if (!ids.length) return Promise.resolve(0);
    return fetchRows(ids).then(function (fresh) {
      if (list() !== l) return 0;  // another list took its place meanwhile
      var asc = window.currentListSort() === 'asc';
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
  document.addEventListener('qv:new-message', function (e) {
    arriving.push(e.detail || {});
    if (arriveTimer) return;
    arriveTimer = setTimeout(function () {
      var batch = arriving;
      arriving = [];
      arriveTimer = null;
      insertRows(batch).catch(function () {});
    }, 30);
  });
  var reloadTimer = null;
  document.addEventListener('qv:labels-changed', function (e) {
    var p = e.detail || {};
    if (!list()) return;
    if (!p.action) {
      clearTimeout(reloadTimer);
      reloadTimer = setTimeout(function () { window.htmxRefresh(); }, 300);
      return;
    }
    var view = currentView();
    var removing = (view === 'inbox' && ['archive', 'delete', 'spam', 'external_move'].indexOf(p.action) >= 0) ||
      (view === 'starred' && ['archive', 'spam'].indexOf(p.action) >= 0);
    if (!removing) {
      // A whole label marked read or unread changes every row shown.
      if (p.action === 'mark_read' && p.label) restateRows(rows().map(function (r) { return r.dataset.messageId; }));
      else if (p.messageIds) restateRows(p.messageIds);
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
  });

  // The first page as the server has it now, merged into the list: rows not shown yet take
  // their place among the shown ones (in the server's order), shown rows stay where they are
  // (scroll position and selection hold), and the counter and the next-page element follow the
  // server's total. This is how a list opened while the first synchronisation still fills the
  // store grows to the whole mailbox without a reload. Resolves to whether anything changed.
  function refreshListHead() {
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
      if (added) window.applyListSelection();
      return added > 0 || shownCount() !== before;
    }).catch(function () { return false; });
  }
  window.qvRefreshListHead = refreshListHead;

  // After a list is shown, its head is read again every 3 s for as long as it keeps changing
  // (a synchronisation landing), and given up after 10 quiet turns; the 30 s catch-up goes on.
  var settleTimer = null, quietTurns = 0;
  function settle() {
    clearTimeout(settleTimer);
    if (!list() || meta('search-query') || document.hidden) return;
    refreshListHead().then(function (changed) {
      quietTurns = changed ? 0 : quietTurns + 1;
      if (changed) window.refreshLabelCounts();
      if (quietTurns < 10) settleTimer = setTimeout(settle, 3000);
    });
  }
  function startSettling() {
    quietTurns = 0;
    clearTimeout(settleTimer);
    settleTimer = setTimeout(settle, 3000);
  }
  window.qvListSettle = startSettling;

  function highestId() {
    return rows().reduce(function (m, r) { return Math.max(m, Number(r.dataset.messageId) || 0); }, 0);
  }
  function catchUp() {
    if (!list() || meta('search-query')) return;
    var url = scopedURL('/api/messages/since?mailbox=' + encodeURIComponent(currentView()) + '&afterId=' + highestId());
    fetch(url, { cache: 'no-store', credentials: 'same-origin' }).then(function (r) {
      if (r.status === 401) { window.authExpiredRedirect(); throw new Error('unauthorized'); }
      if (!r.ok) throw new Error('status ' + r.status);
      return r.json();
    }).then(function (d) {
      return d && d.messages ? insertRows(d.messages) : 0;
    }).then(function (added) {
      if (added) window.refreshLabelCounts();
      return refreshListHead();
    }).then(function (changed) {
      if (changed) { window.refreshLabelCounts(); startSettling(); }
    }).catch(function () {});
  }
  window.qvMailCatchUp = catchUp;

  // While the first synchronisation fills an empty inbox, the list shows its progress, read
  // from the server again every 2 s until rows come (they join the list) or the run ends (the
  // ordinary empty state takes its place).
  var firstSyncTimer = null;
  function watchFirstSync() {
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

  function onListShown() {
    if (!list()) return;
    watchFirstSync();
    if (!cursorRow()) cursorEl = null;
    observeSentinel();
    window.applyListSelection();
  }
  document.addEventListener('htmx:afterSettle', function (e) {
    onListShown();
    // A list loaded into the main region (not a sidebar refresh) starts a settling round.
    if (e.target && e.target.id === 'main-content' && list()) startSettling();
  });
  document.addEventListener('DOMContentLoaded', function () { onListShown(); catchUp(); if (list()) startSettling(); });
  setInterval(catchUp, 30000);
})();
