// What the list's controls do on the server: toolbar actions on the checked rows, the star, the
// not-spam button, mark-all-read, saved searches and the sort order.
import { request } from '../../shared/request.js';
import { meta, scopedURL, setSelectAllMode } from '../shared/view.js';
import { bulkRequest, toggledSortQuery } from './state.js';
import { checkedIds, currentListSort, flipStar, forgetSelection } from './view.js';
import { markAllRead } from '../mail-actions/actions.js';

// The list's own POST: a refusal shows the server's text; a 401 is one of them.
function postJSON(url, body) {
  return request('POST', url, body, { 'Content-Type': 'application/json' }, { signedOut: false, notJSON: function () { return {}; } });
}
function fail(e) { window.showToast(e.message, 'error'); }

export function bulk(action, extra) {
  var ids = checkedIds();
  if (!ids.length) return;
  var req = bulkRequest(action, ids, extra);
  postJSON(scopedURL(req.path), req.body).then(function () {
    forgetSelection();
    setSelectAllMode(false);
    window.htmxRefresh();
    window.refreshLabelCounts();
  }).catch(fail);
}

export function toggleStar(id, btn) {
  postJSON(scopedURL('/api/messages/star?id=' + encodeURIComponent(id))).then(function () { flipStar(btn); }).catch(fail);
}

export function notSpam(id, row) {
  postJSON(scopedURL('/api/messages/ham?id=' + encodeURIComponent(id)))
    .then(function () { row.remove(); window.refreshLabelCounts(); })
    .catch(fail);
}

export function markAllReadShortcut() {
  var slug = meta('label-slug');
  if (!slug) return;
  return markAllRead(slug, true);
}

export function saveCurrentSearch() {
  var q = (document.getElementById('search-input') || {}).value || '';
  if (!q.trim()) return window.showToast('Type a search first', 'error');
  var name = window.prompt('Name this search', q.trim());
  if (!name) return;
  postJSON(scopedURL('/api/saved-searches/create'), { name: name, query: q.trim() })
    .then(function () { window.location.reload(); })
    .catch(fail);
}

export function deleteSavedSearch(id) {
  request('DELETE', scopedURL('/api/saved-searches/delete?id=' + encodeURIComponent(id)), undefined, undefined, { signedOut: false })
    .then(function () { window.location.reload(); })
    .catch(function (e) { fail(e.status ? new Error('Failed to delete saved search') : e); });
}

export function toggleSortOrder() {
  var current = currentListSort();
  // Stored for the next visit; a failure changes nothing here.
  request('POST', '/api/settings', { sort_order: current === 'asc' ? 'desc' : 'asc' }, undefined, { signedOut: false })
    .catch(function () {});
  forgetSelection();
  window.htmxNavigate(window.location.pathname + '?' + toggledSortQuery(current, window.location.search));
}
