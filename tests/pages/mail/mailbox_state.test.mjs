// The mail list's rules: selection snapshots, the toolbar, bulk requests, sort and list
// addresses, the keyboard cursor, which messages a view holds, the counter and settling.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  selectionKey, restoreSnapshot, toolbarState, selectAllState, bulkRequest, listSort, listQuery, toggledSortQuery,
  chunks, cursorIndex, belongs, arrivingIds, removesFromView, restateTargets, messageCount, shownTotal, settleTurn,
  QUIET_TURNS
} from '../../../web/pages/mail/mailbox/state.js';

test('the selection is kept per list: four path segments and the query', () => {
  assert.equal(selectionKey('/mailbox/a@example.com/inbox', '?q=x'), 'qvSel:/mailbox/a@example.com/inbox?q=x');
  assert.equal(selectionKey('/mailbox/a@example.com/inbox/42', ''), 'qvSel:/mailbox/a@example.com/inbox/42');
  assert.equal(selectionKey('/mailbox/a@example.com/inbox/42/more', '?sort=asc'), 'qvSel:/mailbox/a@example.com/inbox/42?sort=asc');
});

test('a saved snapshot checks its ids, as the rows name them, or every row in select-all mode', () => {
  const some = restoreSnapshot({ ids: [5, 7], all: false });
  assert.equal(some.all, false);
  assert.deepEqual(['5', '6', '7'].map(some.checks), [true, false, true]);
  const all = restoreSnapshot({ ids: [], all: true });
  assert.equal(all.all, true);
  assert.equal(all.checks('99'), true);
  const empty = restoreSnapshot({});
  assert.equal(empty.all, false);
  assert.equal(empty.checks('1'), false);
});

test('the toolbar follows the checked rows', () => {
  const cases = [
    // checked, shown, selectAll -> master, indeterminate, bar, count, notice
    [0, 0, false, false, false, false, '', ''],
    [0, 3, false, false, false, false, '', ''],
    [2, 3, false, false, true, true, '2 selected', ''],
    [3, 3, false, true, false, true, '3 selected', ''],
    [3, 3, true, true, false, true, '3 selected', '3 messages selected'],
    [1, 1, true, true, false, true, '1 selected', '1 message selected'],
  ];
  for (const [checked, shown, all, master, indeterminate, bar, count, notice] of cases) {
    assert.deepEqual(toolbarState(checked, shown, all), { master, indeterminate, bar, count, notice }, `${checked} of ${shown}`);
  }
});

test('select-all covers the whole view only when more pages exist', () => {
  assert.equal(selectAllState(true, 50, true), true);
  assert.equal(selectAllState(true, 50, false), false);
  assert.equal(selectAllState(true, 0, true), false);
  assert.equal(selectAllState(false, 50, true), false);
});

test('toolbar actions map to their bulk routes', () => {
  const cases = [
    ['archive', undefined, '/api/messages/bulk/archive', { message_ids: [1, 2] }],
    ['delete', undefined, '/api/messages/bulk/delete', { message_ids: [1, 2] }],
    ['read', undefined, '/api/messages/bulk/read', { message_ids: [1, 2], is_read: true }],
    ['unread', undefined, '/api/messages/bulk/read', { message_ids: [1, 2], is_read: false }],
    ['not-spam', undefined, '/api/messages/bulk/not-spam', { message_ids: [1, 2] }],
    ['add-label', { label_id: 9 }, '/api/messages/bulk/add-label', { message_ids: [1, 2], label_id: 9 }],
  ];
  for (const [action, extra, path, body] of cases) {
    assert.deepEqual(bulkRequest(action, [1, 2], extra), { path, body }, action);
  }
});

test('the list order comes from the meta, else from the address', () => {
  const cases = [
    ['asc', '', 'asc'], ['desc', '?sort=asc', 'desc'], ['', '?sort=asc', 'asc'], ['', '?sort=desc', 'desc'],
    ['', '', 'desc'], ['bogus', '?sort=sideways', 'desc'],
  ];
  for (const [meta, search, want] of cases) assert.equal(listSort(meta, search), want, `${meta} ${search}`);
});

test('a list fragment asks for its page with the search and the sort', () => {
  assert.equal(listQuery('page', '2', '', '', ''), 'page=2');
  assert.equal(listQuery('page', '3', 'from:bob', '', 'desc'), 'page=3&q=from%3Abob');
  assert.equal(listQuery('page', '3', '', '', 'asc'), 'page=3&sort=asc');
  assert.equal(listQuery('ids', '4,5', '', '?sort=desc', 'asc'), 'ids=4%2C5&sort=desc', "the address's sort wins");
});

test('toggling the sort flips the order and starts from the first page', () => {
  assert.equal(toggledSortQuery('desc', '?page=3&q=x'), 'q=x&sort=asc');
  assert.equal(toggledSortQuery('asc', '?sort=asc'), 'sort=desc');
});

test('rows are read again in requests of at most 50', () => {
  const ids = Array.from({ length: 120 }, (_, i) => i + 1);
  assert.deepEqual(chunks(ids, 50).map(c => c.length), [50, 50, 20]);
  assert.deepEqual(chunks([], 50), []);
});

test('j goes towards newer mail: up a newest-first list, down an oldest-first one', () => {
  const cases = [
    // at, dir, sort, rows -> index
    [-1, 1, 'desc', 5, 0], [-1, -1, 'asc', 5, 0],
    [2, 1, 'desc', 5, 1], [2, -1, 'desc', 5, 3],
    [2, 1, 'asc', 5, 3], [0, 1, 'desc', 5, 0], [4, -1, 'desc', 5, 4],
  ];
  for (const [at, dir, sort, n, want] of cases) assert.equal(cursorIndex(at, dir, sort, n), want, `${at} ${dir} ${sort}`);
});

test('a view holds the messages its rule says', () => {
  const inbox = { labels: [{ slug: 'inbox' }] };
  const cases = [
    [inbox, 'inbox', true],
    [{ ...inbox, isSpam: true }, 'inbox', false],
    [{ ...inbox, isArchived: true }, 'inbox', false],
    [{ labels: [{ slug: 'spam' }], isSpam: true }, 'spam', true],
    [{ isStarred: true }, 'starred', true],
    [{ labels: [] }, 'starred', false],
    [{}, 'all-mail', true],
    [{ labels: [{ slug: 'trash' }] }, 'trash', true],
    [{ labels: [null, { slug: 'work' }] }, 'work', true],
    [{ labels: [{ slug: 'work' }] }, 'inbox', false],
  ];
  for (const [msg, view, want] of cases) assert.equal(belongs(msg, view), want, `${JSON.stringify(msg)} in ${view}`);
});

test('arrivals add whole new ids of the view, once each', () => {
  const inbox = [{ slug: 'inbox' }];
  const shown = new Set([3]);
  const msgs = [
    { id: 1, labels: inbox }, { id: '2', labels: inbox }, { id: 1, labels: inbox }, { id: 3, labels: inbox },
    { id: 4.5, labels: inbox }, { id: -1, labels: inbox }, { id: 'x', labels: inbox }, { id: 6, labels: [{ slug: 'work' }] },
    null, {},
  ];
  assert.deepEqual(arrivingIds(msgs, 'inbox', id => shown.has(id)), [1, 2]);
});

test('changes made elsewhere remove rows from the inbox and the starred view only for moves', () => {
  const cases = [
    ['inbox', 'archive', true], ['inbox', 'delete', true], ['inbox', 'spam', true], ['inbox', 'external_move', true],
    ['inbox', 'star', false], ['starred', 'archive', true], ['starred', 'delete', false], ['work', 'archive', false],
  ];
  for (const [view, action, want] of cases) assert.equal(removesFromView(view, action), want, `${action} in ${view}`);
});

test('a label marked read restates every shown row; other changes their own messages', () => {
  assert.deepEqual(restateTargets({ action: 'mark_read', label: 'inbox', messageIds: [1] }, ['7', '8']), ['7', '8']);
  assert.deepEqual(restateTargets({ action: 'mark_read', messageIds: [1] }, ['7']), [1]);
  assert.deepEqual(restateTargets({ action: 'star', messageIds: [2] }, ['7']), [2]);
  assert.equal(restateTargets({ action: 'star' }, ['7']), null);
});

test('the counter never goes below zero and says message or messages', () => {
  assert.deepEqual(messageCount(0), { total: 0, text: '0 messages' });
  assert.deepEqual(messageCount(1), { total: 1, text: '1 message' });
  assert.deepEqual(messageCount(12), { total: 12, text: '12 messages' });
  assert.deepEqual(messageCount(-3), { total: 0, text: '0 messages' });
});

test("the counter's total, or the rows when it has none", () => {
  assert.equal(shownTotal('70', 50), 70);
  assert.equal(shownTotal(undefined, 50), 50);
  assert.equal(shownTotal('n/a', 4), 4);
});

test('settling goes on while the list changes and stops after ten quiet turns', () => {
  assert.deepEqual(settleTurn(true, 7), { quiet: 0, again: true });
  let quiet = 0, turns = 0;
  for (let again = true; again; turns++) ({ quiet, again } = settleTurn(false, quiet));
  assert.equal(turns, QUIET_TURNS);
  assert.equal(QUIET_TURNS, 10);
});
