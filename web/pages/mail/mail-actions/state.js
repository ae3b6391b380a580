// The view-wide actions' rules, without the page: the routes of the toolbar's actions on a whole
// view, how many messages an answer says it changed, and which tool a view offers.
import { plural } from '../shared/state.js';

// Route and fixed body members of each toolbar action that can cover a whole view.
export const BULK_ROUTES = {
  archive: ['/api/messages/bulk/archive', null],
  'delete': ['/api/messages/bulk/delete', null],
  read: ['/api/messages/bulk/read', { is_read: true }],
  unread: ['/api/messages/bulk/read', { is_read: false }]
};

// The request of action on these ids, or null for an action with no view-wide form.
export function bulkAllRequest(action, ids, extra) {
  var route = BULK_ROUTES[action];
  if (!route) return null;
  return { path: route[0], body: Object.assign({ message_ids: ids }, route[1] || {}, extra || {}) };
}

// "3 messages updated" after a bulk answer, or '' when it changed none.
export function bulkDoneText(d) {
  var n = d ? (d.archived || d.deleted || d.updated || 0) : 0;
  return n ? plural(n, 'message', 'messages') + ' updated' : '';
}

// The view-wide button of a view: [label, kind], or null (none in a search).
export function viewTool(slug, searching) {
  if (searching) return null;
  if (slug === 'trash') return ['Empty trash', 'trash'];
  if (slug === 'spam') return ['Move all to trash', 'spam'];
  return null;
}

// The address of mark-all-read for a label (the view's when none is given).
export function markAllReadPath(slug, read) {
  return '/api/mailbox/mark-all-read?label=' + encodeURIComponent(slug) + '&read=' + (read === false ? 'false' : 'true');
}
