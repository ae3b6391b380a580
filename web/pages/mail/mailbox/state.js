// The mail list's rules, without the page: the selection snapshot, the bulk toolbar, bulk
// requests, the sort order and list addresses, the keyboard cursor, which messages a view
// holds, the message counter and the settling rounds after a list is shown.

// ---- Selection ------------------------------------------------------------------------------

// The snapshot of the selection is kept per list: the first four path segments plus the query.
export function selectionKey(pathname, search) {
  return 'qvSel:' + pathname.split('/').slice(0, 5).join('/') + search;
}

// A saved snapshot ({ids, all}) as select-all mode and whether it checks a row's id.
export function restoreSnapshot(saved) {
  var all = !!saved.all, want = {};
  (saved.ids || []).forEach(function (id) { want[id] = true; });
  return { all: all, checks: function (id) { return all || !!want[id]; } };
}

// The toolbar for checked of shown rows checked: the master box, whether the bar shows, the
// count and, in select-all mode, the notice's text.
export function toolbarState(checked, shown, selectAll) {
  return {
    master: shown > 0 && checked === shown,
    indeterminate: checked > 0 && checked < shown,
    bar: checked > 0,
    count: checked ? checked + ' selected' : '',
    notice: selectAll ? checked + (checked === 1 ? ' message' : ' messages') + ' selected' : ''
  };
}

// Select-all covers the whole view only while more pages exist than are loaded.
export function selectAllState(on, shown, morePages) { return on && shown > 0 && morePages; }

// ---- Bulk actions ---------------------------------------------------------------------------

// The route and body of a toolbar action on these ids; extra joins the body (a label id).
export function bulkRequest(action, ids, extra) {
  var path = action === 'not-spam' ? '/api/messages/bulk/not-spam' : '/api/messages/bulk/' + action;
  var body = Object.assign({ message_ids: ids }, extra || {});
  if (action === 'unread') { path = '/api/messages/bulk/read'; body.is_read = false; }
  if (action === 'read') body.is_read = true;
  return { path: path, body: body };
}

// ---- Sort and addresses ---------------------------------------------------------------------

// The list's order: the "list-sort" meta when it says, else the address's sort (newest first
// unless it says "asc").
export function listSort(metaSort, search) {
  if (metaSort === 'asc' || metaSort === 'desc') return metaSort;
  return new URLSearchParams(search).get('sort') === 'asc' ? 'asc' : 'desc';
}

// The query of a list fragment: name=value first, then the search and the sort (the address's,
// else the meta's when it is not the default).
export function listQuery(name, value, query, search, metaSort) {
  var params = new URLSearchParams();
  params.set(name, value);
  if (query) params.set('q', query);
  var urlSort = new URLSearchParams(search).get('sort');
  if (urlSort) params.set('sort', urlSort);
  else if (metaSort && metaSort !== 'desc') params.set('sort', metaSort);
  return params.toString();
}

// The query that shows the list in the other order, from its first page.
export function toggledSortQuery(current, search) {
  var p = new URLSearchParams(search);
  p.set('sort', current === 'asc' ? 'desc' : 'asc');
  p.delete('page');
  return p.toString();
}

// ids in groups of at most size.
export function chunks(ids, size) {
  var out = [];
  for (var i = 0; i < ids.length; i += size) out.push(ids.slice(i, i + size));
  return out;
}

// ---- Keyboard cursor ------------------------------------------------------------------------

// The row index after a j/k move from at (-1: no cursor yet) in a list of n rows. dir +1 is
// towards newer mail: up the list when it is newest first, down when it is oldest first.
export function cursorIndex(at, dir, sort, n) {
  var step = sort === 'asc' ? dir : -dir;
  var i = at < 0 ? 0 : at + step;
  return Math.max(0, Math.min(n - 1, i));
}

// ---- Which messages a view holds ------------------------------------------------------------

function hasLabel(msg, slug) { return (msg.labels || []).some(function (l) { return l && l.slug === slug; }); }

// Whether a message (as the event stream describes it) belongs in the view.
export function belongs(msg, view) {
  if (view === 'spam') return hasLabel(msg, 'spam');
  if (view === 'starred') return !!msg.isStarred;
  if (view === 'all-mail') return true;
  if (view === 'trash') return hasLabel(msg, 'trash');
  return hasLabel(msg, view) && !msg.isSpam && !msg.isArchived;
}

// The ids of new messages to add to the view: whole positive numbers, once each, not shown yet.
export function arrivingIds(msgs, view, isShown) {
  var ids = [];
  msgs.forEach(function (msg) {
    var id = Number(msg && msg.id);
    if (id > 0 && Math.floor(id) === id && ids.indexOf(id) < 0 && !isShown(id) && belongs(msg, view)) ids.push(id);
  });
  return ids;
}

// Whether a change made elsewhere takes its messages out of the view.
export function removesFromView(view, action) {
  return (view === 'inbox' && ['archive', 'delete', 'spam', 'external_move'].indexOf(action) >= 0) ||
    (view === 'starred' && ['archive', 'spam'].indexOf(action) >= 0);
}

// The rows to read again after a change that leaves them in the view: every shown row when a
// whole label was marked, else the messages named.
export function restateTargets(change, shownIds) {
  if (change.action === 'mark_read' && change.label) return shownIds;
  return change.messageIds || null;
}

// ---- The counter ----------------------------------------------------------------------------

// The counter's total (never below 0) and its text.
export function messageCount(n) {
  n = Math.max(0, n);
  return { total: n, text: n + (n === 1 ? ' message' : ' messages') };
}

// The counter's total as shown, or the number of rows when it has none.
export function shownTotal(total, rowCount) {
  var n = Number(total);
  return isNaN(n) ? rowCount : n;
}

// ---- Settling -------------------------------------------------------------------------------

// After a list is shown its head is read again while it keeps changing and given up after this
// many quiet turns.
export const QUIET_TURNS = 10;

// The quiet turns after one more reading, and whether another follows.
export function settleTurn(changed, quiet) {
  var next = changed ? 0 : quiet + 1;
  return { quiet: next, again: next < QUIET_TURNS };
}
