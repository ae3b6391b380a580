// The admin console's pure logic: accounts' order and initials, a synchronisation's, a database
// switch's and a seeding's progress in words, the cluster's summary and exports' states.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  channelLabel, clusterMode, clusterSummary, describeTarget, exportKind, exportText, exportsBusy, formatSize, initials,
  ownFirst, portValue, seedView, shardOwner, switchView, syncView, writesWaitText,
} from '../../../web/pages/admin/state.js';

test('the caller\'s own account comes first, the rest keep the server\'s order', () => {
  const users = [{ email: 'a@x' }, { email: 'Me@X' }, { email: 'b@x' }];
  assert.deepEqual(ownFirst(users, 'me@x').map((u) => u.email), ['Me@X', 'a@x', 'b@x']);
  assert.deepEqual(ownFirst([{ email: 'a@x' }, { email: 'b@x' }], 'c@x').map((u) => u.email), ['a@x', 'b@x']);
});

test('initials take two words of the name, else the first letter', () => {
  const cases = [[{ name: 'ada  lovelace king', email: 'a@x' }, 'AL'], [{ name: 'Grace', email: 'g@x' }, 'G'], [{ name: '', email: 'zed@x' }, 'Z'], [{}, '?']];
  for (const [u, text] of cases) assert.equal(initials(u), text, JSON.stringify(u));
});

test('a synchronisation reads as idle, running, done or failed', () => {
  assert.equal(syncView(null).phase, 'Idle');
  assert.equal(syncView(null).counts, 'No synchronisation in this session.');
  const running = syncView({ active: true, phase: 'fetching', pct: 140, syncedMessages: 1500, totalMessages: 2000, startedAt: '0001-01-01T00:00:00Z' });
  assert.equal(running.phase, 'Syncing · fetching');
  assert.equal(running.pct, 100, 'clamped');
  assert.match(running.pill, /admin-pill-run/);
  assert.match(running.counts, /^1.500 of 2.000 messages \(100%\)$/);
  assert.equal(syncView({ active: true, phase: 'fetching', pct: 0, syncedMessages: 0, totalMessages: 1 }).counts,
    '0 of 1 message (0%)', 'one message, in the singular');
  assert.equal(running.times, '', 'a zero time is no time');
  const done = syncView({ phase: '', pct: 'x' });
  assert.equal(done.phase, 'Done');
  assert.equal(done.pct, 0);
  const failed = syncView({ phase: 'indexing', lastError: 'IMAP refused' });
  assert.equal(failed.phase, 'Failed');
  assert.match(failed.pill, /admin-pill-err/);
  assert.equal(failed.error, 'IMAP refused');
});

test('a database switch reads by its state and phase', () => {
  const cases = [
    [{ state: '', phase: '' }, { underWay: true, label: 'Preparing', pct: 0, tables: 'Pausing background work and connecting…' }],
    [{ state: 'running', phase: 'copying', progress: { tablesTotal: 8, tablesDone: 3, currentTable: 'messages', rowsCopied: 1000, tableRows: 20 } },
      { underWay: true, label: 'Copying data — changes wait', pct: 37, tables: '3 of 8 tables · messages' }],
    [{ state: 'running', phase: 'switching' }, { underWay: true, label: 'Switching over — changes wait', pct: 0, tables: 'Moving the server to the new database…' }],
    [{ state: 'running', phase: 'copying', progress: { tablesTotal: 8, tablesDone: 3, rowsTotal: 4000, rowsCopied: 1000, tableRows: 1000 } },
      { underWay: true, label: 'Copying data — changes wait', pct: 50, tables: '3 of 8 tables' }],
    [{ state: 'running', phase: 'switching', progress: { step: 'saving the settings for the next start', stepsDone: 3, stepsTotal: 5 } },
      { underWay: true, label: 'Switching over — changes wait', pct: 60, tables: 'Step 4 of 5: saving the settings for the next start' }],
    [{ state: 'done', phase: 'done', progress: { tablesTotal: 8, tablesDone: 8 } }, { underWay: false, label: 'Done', pct: 100, tables: '8 of 8 tables' }],
    [{ state: 'error', phase: 'copying', progress: { error: 'disk full' } }, { underWay: false, label: 'Failed', pct: 0, tables: '' }],
  ];
  for (const [d, want] of cases) {
    const v = switchView(d);
    assert.deepEqual({ underWay: v.underWay, label: v.label, pct: v.pct, tables: v.tables }, want, JSON.stringify(d));
  }
  assert.match(switchView(cases[1][0]).rows, /^1.020 rows copied$/);
  assert.equal(switchView({ state: 'error', progress: { error: 'disk full' } }).error, 'disk full');
  assert.match(switchView({ state: 'running', phase: 'copying', progress: { rowsTotal: 10, rowsCopied: 4, writesWaitSec: 12.4 } }).rows,
    /^4 of 10 rows copied · changes refused for 12 s$/);
});

test('an interrupted switch says where it stopped, where the server runs and what the target holds', () => {
  const base = { state: 'interrupted', phase: 'copying', targetHost: 'db2', targetName: 'next' };
  const partial = switchView({ ...base, interrupted: { phase: 'copying', onSource: true, partialCopy: true, currentHost: 'db1', currentName: 'mail' } });
  assert.equal(partial.underWay, false);
  assert.equal(partial.label, 'Interrupted');
  assert.match(partial.error, /^The server stopped while copying\. It runs on its earlier database db1 \/ mail, which lost nothing\. next holds a partial copy/);
  const moved = switchView({ ...base, phase: 'switching', interrupted: { phase: 'switching', onSource: false, partialCopy: false } });
  assert.equal(moved.error, 'The server stopped while switching over. It opened next when it started again.');
});

test('the wait for changes is told before a switch from the store size and the rate', () => {
  assert.equal(writesWaitText({ storeBytes: 1073741824, bytesPerSecond: 20971520, seconds: 51.2, rateFrom: 'benchmark' }),
    'With a data transfer, changes are refused for about 51 s (1.0 GB at 20.0 MB/s, the measured rate); reading goes on.');
  assert.match(writesWaitText({ storeBytes: 10485760, bytesPerSecond: 1048576, seconds: 600, rateFrom: 'last switch' }),
    /about 10 min .*the rate of the last switch/);
  assert.match(writesWaitText(null), /needs a MariaDB or MySQL store/);
});

test('database targets and ports read as the console writes them', () => {
  assert.equal(describeTarget({ host: 'sqlite', name: '/var/lib/q.db' }), 'SQLite file /var/lib/q.db');
  assert.equal(describeTarget({ host: 'db', name: 'q', user: 'svc' }), 'MariaDB/MySQL db:3306 / q as svc');
  assert.equal(describeTarget({ host: 'db', port: 3307, name: 'q' }), 'MariaDB/MySQL db:3307 / q');
  assert.equal(portValue('3307'), 3307);
  assert.equal(portValue(''), 0);
  assert.equal(portValue('abc'), 0);
});

test('the cluster summary counts the live nodes', () => {
  const d = { mode: 'cluster', role: 'worker', shard_index: 1, shard_count: 3, nodes: [{ live: true }, { live: false }, { live: true }] };
  assert.equal(clusterSummary(d), 'This node: worker, shard 1 of 3 · 2 of 3 nodes live');
  assert.deepEqual(clusterMode(d), { text: 'Cluster', kind: 'live' });
  assert.deepEqual(clusterMode({ ...d, failover: true }), { text: 'Cluster · failover', kind: 'failover' });
  assert.deepEqual(clusterMode({ mode: 'single' }), { text: 'Single server', kind: 'idle' });
  assert.equal(clusterSummary({ mode: 'single' }), 'One process serves every account; no node registry is kept.');
  assert.deepEqual([{ status: 'live', owner_node: 'n1' }, { status: 'failover', adopted_by: 'n2' }, { status: 'down' }].map(shardOwner), ['n1', 'adopted by n2', 'no live node']);
});

test('exports read by state and size; a queued or running one keeps the list refreshing', () => {
  assert.deepEqual(['completed', 'failed', 'running', 'pending', 'odd'].map(exportKind), ['ok', 'err', 'run', 'idle', 'idle']);
  assert.deepEqual(['pending', 'running', 'completed', 'failed', 'odd'].map(exportText), ['Queued', 'Exporting', 'Ready', 'Failed', 'odd']);
  assert.deepEqual([0, 512, 1048575, 1048576].map(formatSize), ['—', '0.5 KB', '1024.0 KB', '1.0 MB']);
  assert.equal(exportsBusy([{ status: 'completed' }, { status: 'pending' }]), true);
  assert.equal(exportsBusy([{ status: 'completed' }, { status: 'failed' }]), false);
  assert.equal(channelLabel({ name: 'ops' }), '# ops');
  assert.equal(channelLabel({ name: 'hr', is_private: true }), '🔒 hr');
});

test('a seeding reads its progress, then what it added', () => {
  const start = seedView({ targetEmail: 'a@x', state: 'running', done: 0, total: 0 });
  assert.deepEqual([start.target, start.pill, start.pct, start.counts, start.result], ['Seeding a@x', ['Running', 'run'], 0, 'Reading the archive…', '']);
  assert.equal(seedView({ targetEmail: 'a@x', state: 'running', done: 50, total: 200 }).pct, 25);
  const done = seedView({ targetEmail: 'a@x', state: 'done', done: 10, total: 12, stats: { messages: 1, skipped: 11, labels: 2 } });
  assert.deepEqual([done.target, done.pill, done.pct, done.counts, done.result], ['Seeded a@x', ['Done', 'ok'], 100, '12 archive messages read', '1 message added, 11 already present, 2 labels.']);
  const failed = seedView({ targetEmail: 'a@x', state: 'failed', done: 3, total: 0, error: 'bad archive' });
  assert.deepEqual([failed.target, failed.counts, failed.error], ['Could not seed a@x', '3 of 0 archive messages', 'bad archive']);
});
