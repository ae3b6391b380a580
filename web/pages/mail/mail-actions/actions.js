// The view-wide mail actions: select-all across every page of the list (the view's ids come
// from /api/messages/all-ids, not only the rows on screen), emptying the trash, moving all spam
// to the trash, marking a label read or unread, and the delete that also writes back to IMAP.
// Every function looks for its view when called.
import { request } from '../../shared/request.js';
import { plural } from '../shared/state.js';
import { meta, scopedURL, selectAllMode, setSelectAllMode } from '../shared/view.js';
import { BULK_ROUTES, bulkAllRequest, bulkDoneText, markAllReadPath, viewTool } from './state.js';
import { toggleSelectAll } from '../mailbox/view.js';

function toast(msg, kind) { if (window.showToast) window.showToast(msg, kind); }
function refresh() {
  if (window.htmxRefresh) window.htmxRefresh();
  if (window.refreshLabelCounts) window.refreshLabelCounts();
}
// A signed-out answer goes to sign-in when the shell is there to send it; an answer that is not
// JSON reads as {}.
function send(method, url, body) {
  var signedOut = window.authExpiredRedirect ? 'Not authenticated' : false;
  return request(method, url, body, undefined, { signedOut: signedOut, notJSON: function () { return {}; } });
}
function post(url, body) { return send('POST', url, body); }
function fail(e) { toast(e.message || 'Request failed', 'error'); }

// ---- Select-all -----------------------------------------------------------------------------

// Every message id of a view (the current one when slug is empty).
export function allMessageIds(slug) {
  var label = slug || meta('label-slug') || 'inbox';
  return send('GET', scopedURL('/api/messages/all-ids?label=' + encodeURIComponent(label))).then(function (d) {
    return (d && d.ids) || [];
  });
}

// The ids a bulk action applies to: the whole view in select-all mode, else those given.
export function resolveSelection(visibleIds) {
  if (!selectAllMode() || meta('search-query')) return Promise.resolve(visibleIds || []);
  return allMessageIds();
}

// A bulk action on the whole view, in one request.
export function bulkAll(action, extra) {
  if (!BULK_ROUTES[action]) return Promise.resolve();
  return allMessageIds().then(function (ids) {
    if (!ids.length) return null;
    var req = bulkAllRequest(action, ids, extra);
    return post(scopedURL(req.path), req.body);
  }).then(function (d) {
    // Clears the rows' checks and the remembered selection, so the refreshed list starts clean.
    toggleSelectAll(false);
    setSelectAllMode(false);
    var text = bulkDoneText(d);
    if (text) toast(text);
    refresh();
  });
}

// In select-all mode the toolbar's archive, delete and read buttons act on the whole view
// rather than on the rows loaded so far. Runs before the list script's own click handler.
function onToolbarClick(e) {
  if (!selectAllMode() || meta('search-query')) return;
  var btn = e.target.closest && e.target.closest('#bulk-toolbar [data-bulk]');
  if (!btn || !BULK_ROUTES[btn.dataset.bulk]) return;
  e.stopPropagation();
  e.preventDefault();
  bulkAll(btn.dataset.bulk).catch(fail);
}

// ---- Mailbox-wide operations ----------------------------------------------------------------

function confirmThen(text, action) {
  if (window.showConfirmModal) window.showConfirmModal(text, action);
  else if (window.confirm(text)) action();
}

// Asks, then runs an operation on a whole mailbox view and says what it did.
function mailboxWide(question, path, said) {
  confirmThen(question, function () {
    post(scopedURL(path)).then(function (d) {
      toast(said(d));
      refresh();
    }).catch(fail);
  });
}

function emptyTrash() {
  mailboxWide('Permanently delete every message in the trash?', '/api/mailbox/empty-trash',
    function (d) { return plural(d.deleted || 0, 'message', 'messages') + ' deleted'; });
}

function spamToTrash() {
  mailboxWide('Move every spam message to the trash?', '/api/mailbox/spam-to-trash',
    function (d) { return plural(d.moved || 0, 'message', 'messages') + ' moved to the trash'; });
}

export function markAllRead(slug, read) {
  return post(scopedURL(markAllReadPath(slug || meta('label-slug') || 'inbox', read))).then(refresh).catch(fail);
}

// Deletes one message and writes the move back to the IMAP server.
export function deleteWithIMAP(id) {
  return post(scopedURL('/api/messages/delete-imap?id=' + encodeURIComponent(id))).then(function () {
    var row = document.querySelector('#message-list [data-message-id="' + Number(id) + '"]');
    if (row) row.remove();
    if (window.refreshLabelCounts) window.refreshLabelCounts();
  }).catch(fail);
}

// ---- Toolbar --------------------------------------------------------------------------------

var toolActions = { trash: emptyTrash, spam: spamToTrash };

// The trash and spam views get their view-wide button beside the list's own tools.
function addViewTools() {
  var bar = document.getElementById('mailbox-toolbar');
  if (!bar || bar.querySelector('[data-view-tool]')) return;
  var slug = meta('label-slug');
  var tool = viewTool(slug, meta('search-query'));
  if (!tool) return;
  var b = document.createElement('button');
  b.type = 'button';
  b.className = 'qv-tool-btn text-red-600';
  b.setAttribute('data-view-tool', slug);
  b.textContent = tool[0];
  b.addEventListener('click', function () { toolActions[tool[1]](); });
  var notice = document.getElementById('select-all-notice');
  if (notice && notice.parentNode === bar) bar.insertBefore(b, notice.nextSibling);
  else bar.appendChild(b);
}

export function startViewActions() {
  window.addEventListener('click', onToolbarClick, true);
  document.addEventListener('htmx:afterSettle', addViewTools);
  document.addEventListener('DOMContentLoaded', addViewTools);
}
