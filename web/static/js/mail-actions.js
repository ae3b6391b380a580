// Mail actions on a whole view: select-all across every page of the list (the view's ids come
// from /api/messages/all-ids, not only the rows on screen), emptying the trash, moving all spam
// to the trash, marking a label read or unread, and the delete that also writes back to IMAP.
// Loaded once per page after the list script; every function looks for its view when called.
(function () {
  'use strict';

  function scopedURL(path) {
    return path + (path.indexOf('?') < 0 ? '?' : '&') + (window.accountParam ? window.accountParam() : '');
  }
  function meta(id) { var m = document.getElementById(id); return m ? m.getAttribute('content') || '' : ''; }
  function toast(msg, kind) { if (window.showToast) window.showToast(msg, kind); }
  function refresh() {
    if (window.htmxRefresh) window.htmxRefresh();
    if (window.refreshLabelCounts) window.refreshLabelCounts();
  }
  function send(method, url, body) {
    return fetch(url, {
      method: method, credentials: 'same-origin',
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined
    }).then(function (r) {
      if (r.status === 401 && window.authExpiredRedirect) { window.authExpiredRedirect(); throw new Error('Not authenticated'); }
      return r.text().then(function (t) {
        var d = {};
        try { d = t ? JSON.parse(t) : {}; } catch (e) { d = {}; }
        if (!r.ok) throw new Error((d && d.error) || 'Request failed (' + r.status + ')');
        return d;
      });
    });
  }
  function post(url, body) { return send('POST', url, body); }
  function fail(e) { toast(e.message || 'Request failed', 'error'); }
  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

  // ---- Select-all ---------------------------------------------------------------------------

  // Every message id of a view (the current one when slug is empty).
  window.qvAllMessageIds = function (slug) {
    var label = slug || meta('label-slug') || 'inbox';
    return send('GET', scopedURL('/api/messages/all-ids?label=' + encodeURIComponent(label))).then(function (d) {
      return (d && d.ids) || [];
    });
  };

  // The ids a bulk action applies to: the whole view in select-all mode, else those given.
  window.qvResolveSelection = function (visibleIds) {
    if (!window.selectAllMode || meta('search-query')) return Promise.resolve(visibleIds || []);
    return window.qvAllMessageIds();
  };

  var bulkRoutes = {
    archive: ['/api/messages/bulk/archive', null],
    'delete': ['/api/messages/bulk/delete', null],
    read: ['/api/messages/bulk/read', { is_read: true }],
    unread: ['/api/messages/bulk/read', { is_read: false }]
  };

  // A bulk action on the whole view, in one request.
  window.qvBulkAll = function (action, extra) {
    var route = bulkRoutes[action];
    if (!route) return Promise.resolve();
    return window.qvAllMessageIds().then(function (ids) {
      if (!ids.length) return null;
      var body = Object.assign({ message_ids: ids }, route[1] || {}, extra || {});
      return post(scopedURL(route[0]), body);
    }).then(function (d) {
      // Clears the rows' checks and the remembered selection, so the refreshed list starts clean.
      if (window.toggleSelectAll) window.toggleSelectAll(false);
      window.selectAllMode = false;
      var n = d ? (d.archived || d.deleted || d.updated || 0) : 0;
      if (n) toast(plural(n, 'message', 'messages') + ' updated');
      refresh();
    });
  };

  // In select-all mode the toolbar's archive, delete and read buttons act on the whole view
  // rather than on the rows loaded so far. Runs before the list script's own click handler.
  window.addEventListener('click', function (e) {
    if (!window.selectAllMode || meta('search-query')) return;
    var btn = e.target.closest && e.target.closest('#bulk-toolbar [data-bulk]');
    if (!btn || !bulkRoutes[btn.dataset.bulk]) return;
    e.stopPropagation();
    e.preventDefault();
    window.qvBulkAll(btn.dataset.bulk).catch(fail);
  }, true);

  // ---- Mailbox-wide operations --------------------------------------------------------------

  function confirmThen(text, action) {
    if (window.showConfirmModal) window.showConfirmModal(text, action);
    else if (window.confirm(text)) action();
  }

  window.qvEmptyTrash = function () {
    confirmThen('Permanently delete every message in the trash?', function () {
      post(scopedURL('/api/mailbox/empty-trash')).then(function (d) {
        toast(plural(d.deleted || 0, 'message', 'messages') + ' deleted');
        refresh();
      }).catch(fail);
    });
  };

  window.qvSpamToTrash = function () {
    confirmThen('Move every spam message to the trash?', function () {
      post(scopedURL('/api/mailbox/spam-to-trash')).then(function (d) {
        toast(plural(d.moved || 0, 'message', 'messages') + ' moved to the trash');
        refresh();
      }).catch(fail);
    });
  };

  window.qvMarkAllRead = function (slug, read) {
    var url = '/api/mailbox/mark-all-read?label=' + encodeURIComponent(slug || meta('label-slug') || 'inbox') +
      '&read=' + (read === false ? 'false' : 'true');
    return post(scopedURL(url)).then(refresh).catch(fail);
  };

  // Deletes one message and writes the move back to the IMAP server.
  window.qvDeleteWithIMAP = function (id) {
    return post(scopedURL('/api/messages/delete-imap?id=' + encodeURIComponent(id))).then(function () {
      var row = document.querySelector('#message-list [data-message-id="' + Number(id) + '"]');
      if (row) row.remove();
      if (window.refreshLabelCounts) window.refreshLabelCounts();
    }).catch(fail);
  };

  // ---- Toolbar --------------------------------------------------------------------------------

  // The trash and spam views get their view-wide button beside the list's own tools.
  function addViewTools() {
    var bar = document.getElementById('mailbox-toolbar');
    if (!bar || bar.querySelector('[data-view-tool]')) return;
    var slug = meta('label-slug');
    var tool = slug === 'trash' ? ['Empty trash', window.qvEmptyTrash]
      : slug === 'spam' ? ['Move all to trash', window.qvSpamToTrash] : null;
    if (!tool || meta('search-query')) return;
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'qv-tool-btn text-red-600';
    b.setAttribute('data-view-tool', slug);
    b.textContent = tool[0];
    b.addEventListener('click', function () { tool[1](); });
    var notice = document.getElementById('select-all-notice');
    if (notice && notice.parentNode === bar) bar.insertBefore(b, notice.nextSibling);
    else bar.appendChild(b);
  }
  document.addEventListener('htmx:afterSettle', addViewTools);
  document.addEventListener('DOMContentLoaded', addViewTools);
})();
