// The admin console's pure logic: accounts' order and initials, a synchronisation's and a
// database switch's progress in words, the cluster's summary, exports' and seeding's states. No
// DOM here: the console's unit tests run it under node.

export function sameAddress(a, b) { return String(a).toLowerCase() === String(b).toLowerCase(); }

// Two words of the name give two letters; otherwise the address's first letter.
export function initials(u) {
  var words = String(u.name || '').trim().split(/\s+/).filter(Boolean);
  if (words.length > 1) return (words[0].charAt(0) + words[1].charAt(0)).toUpperCase();
  return String(words[0] || u.email || '?').charAt(0).toUpperCase();
}

// The caller's own row first, the rest oldest first as the server gave them.
export function ownFirst(users, me) {
  return users.sort(function (a, b) { return (sameAddress(b.email, me) ? 1 : 0) - (sameAddress(a.email, me) ? 1 : 0); });
}

// ---- an account's synchronisation ----

function syncTime(s) {
  if (!s || s.indexOf('0001-') === 0) return '';
  var d = new Date(s);
  return isNaN(d.getTime()) ? '' : d.toLocaleTimeString();
}
// What the progress panel says of progress p (null: none in this session).
export function syncView(p) {
  if (!p) {
    return {
      phase: 'Idle', pill: 'rounded-full bg-gray-100 px-2.5 py-0.5 text-xs font-medium text-gray-600', pct: 0,
      counts: 'No synchronisation in this session.', times: '', error: ''
    };
  }
  var word = p.phase ? p.phase.charAt(0).toUpperCase() + p.phase.slice(1) : 'Done';
  var pct = Math.max(0, Math.min(100, Number(p.pct) || 0));
  var started = syncTime(p.startedAt), finished = syncTime(p.finishedAt);
  return {
    phase: p.active ? 'Syncing · ' + p.phase : (p.lastError ? 'Failed' : word),
    pill: 'rounded-full px-2.5 py-0.5 text-xs font-medium ' +
      (p.active ? 'admin-pill-run bg-blue-100 text-blue-700' : (p.lastError ? 'admin-pill-err bg-red-100 text-red-700' : 'admin-pill-ok bg-green-100 text-green-700')),
    pct: pct,
    counts: Number(p.syncedMessages || 0).toLocaleString() + ' of ' + Number(p.totalMessages || 0).toLocaleString() +
      (Number(p.totalMessages) === 1 ? ' message' : ' messages') + ' (' + pct.toFixed(0) + '%)',
    times: started ? 'Started ' + started + (finished && !p.active ? ' · finished ' + finished + ' (' + Number(p.durationSec || 0).toFixed(1) + ' s)' : '') : '',
    error: p.lastError || ''
  };
}

// ---- chat bots ----

export function channelLabel(c) { return (c.is_private ? '\uD83D\uDD12 ' : '# ') + c.name; }

// ---- the cluster ----

// The mode's pill: its text and kind.
export function clusterMode(d) {
  return {
    text: d.mode === 'cluster' ? (d.failover ? 'Cluster · failover' : 'Cluster') : 'Single server',
    kind: d.mode === 'cluster' ? (d.failover ? 'failover' : 'live') : 'idle'
  };
}
export function clusterSummary(d) {
  var live = (d.nodes || []).filter(function (n) { return n.live; }).length;
  return d.mode === 'cluster'
    ? 'This node: ' + d.role + ', shard ' + d.shard_index + ' of ' + d.shard_count + ' · ' + live + ' of ' + (d.nodes || []).length + ' nodes live'
    : 'One process serves every account; no node registry is kept.';
}
// Who serves shard s, in words.
export function shardOwner(s) {
  return s.status === 'live' ? s.owner_node : (s.status === 'failover' ? 'adopted by ' + s.adopted_by : 'no live node');
}

// ---- the database switch ----

// The settings form's port: a number, 0 when it is none.
export function portValue(text) {
  var port = parseInt(text, 10);
  return isNaN(port) ? 0 : port;
}
export function describeTarget(t) {
  if (t.host === 'sqlite') return 'SQLite file ' + t.name;
  return 'MariaDB/MySQL ' + t.host + ':' + (t.port || 3306) + ' / ' + t.name + (t.user ? ' as ' + t.user : '');
}
// "about 40 s", "about 3 min" for a number of seconds.
export function aboutSeconds(sec) {
  sec = Math.max(1, Math.round(Number(sec) || 0));
  if (sec < 90) return 'about ' + sec + ' s';
  return 'about ' + Math.round(sec / 60) + ' min';
}
function sizeText(bytes) {
  bytes = Number(bytes || 0);
  if (bytes >= 1073741824) return (bytes / 1073741824).toFixed(1) + ' GB';
  return (bytes / 1048576).toFixed(1) + ' MB';
}
// What the section says, before a switch, of the wait for changes during one with a data
// transfer (w: the writesWait member of /api/admin/db-config; null on an SQLite store).
export function writesWaitText(w) {
  if (!w) return 'A data transfer needs a MariaDB or MySQL store; a switch without one refuses changes only for a moment.';
  return 'With a data transfer, changes are refused for ' + aboutSeconds(w.seconds) + ' (' + sizeText(w.storeBytes) +
    ' at ' + sizeText(w.bytesPerSecond) + '/s, ' + (w.rateFrom === 'last switch' ? 'the rate of the last switch' : 'the measured rate') +
    '); reading goes on.';
}
// What the job panel says of switch job d (an empty state counts as under way: the copy has not
// started yet, or no copy was asked for).
export function switchView(d) {
  var p = d.progress || {};
  if (d.state === 'interrupted') {
    var i = d.interrupted || {};
    var phase = { copying: 'while copying', switching: 'while switching over' }[i.phase] || 'while preparing';
    return {
      underWay: false,
      target: 'Switch to ' + d.targetHost + ' / ' + d.targetName,
      label: 'Interrupted',
      pill: 'rounded-full px-2.5 py-0.5 text-xs font-medium admin-pill-err bg-red-100 text-red-700',
      pct: 0, tables: '', rows: '',
      error: 'The server stopped ' + phase + (i.startedAt ? ' (started ' + i.startedAt + ')' : '') + '. ' +
        (i.onSource ? 'It runs on its earlier database ' + i.currentHost + ' / ' + i.currentName + ', which lost nothing.'
          : 'It opened ' + d.targetName + ' when it started again.') +
        (i.partialCopy ? ' ' + d.targetName + ' holds a partial copy; a new switch with a data transfer replaces it.' : '')
    };
  }
  var underWay = d.state === '' || d.state === 'running';
  // The phase says where a switch is; changes made meanwhile are refused until it is done.
  var label = d.state === 'error' ? 'Failed' : ({
    copying: 'Copying data — changes wait', switching: 'Switching over — changes wait', done: 'Done'
  }[d.phase] || 'Preparing');
  var total = Number(p.tablesTotal || 0), done = Number(p.tablesDone || 0);
  var rowsTotal = Number(p.rowsTotal || 0);
  var rowsDone = Number(p.rowsCopied || 0) + (underWay ? Number(p.tableRows || 0) : 0);
  var stepsTotal = Number(p.stepsTotal || 0), stepsDone = Number(p.stepsDone || 0);
  var waited = Number(p.writesWaitSec || 0);
  var pct = d.state === 'done' ? 100 : (rowsTotal ? Math.floor(100 * Math.min(rowsDone, rowsTotal) / rowsTotal)
    : (total ? Math.floor(100 * done / total) : 0));
  if (underWay && d.phase === 'switching' && stepsTotal) pct = Math.floor(100 * stepsDone / stepsTotal);
  var tables;
  if (underWay && d.phase === 'switching') {
    tables = (p.step ? 'Step ' + Math.min(stepsDone + 1, stepsTotal) + ' of ' + stepsTotal + ': ' + p.step
      : 'Moving the server to the new database…');
  } else {
    tables = total ? done + ' of ' + total + ' tables' + (p.currentTable && underWay ? ' · ' + p.currentTable : '')
      : (underWay ? 'Pausing background work and connecting…' : '');
  }
  var rows = '';
  if (rowsDone) rows = rowsDone.toLocaleString() + (rowsTotal ? ' of ' + rowsTotal.toLocaleString() : '') + ' rows copied';
  if (waited && underWay) rows += (rows ? ' · ' : '') + 'changes refused for ' + Math.round(waited) + ' s';
  else if (waited && d.state === 'done') rows += (rows ? ' · ' : '') + 'changes waited ' + waited.toFixed(1) + ' s';
  return {
    underWay: underWay,
    target: 'Switch to ' + d.targetHost + ' / ' + d.targetName,
    label: label,
    pill: 'rounded-full px-2.5 py-0.5 text-xs font-medium ' + (underWay ? 'admin-pill-run bg-blue-100 text-blue-700'
      : (d.state === 'done' ? 'admin-pill-ok bg-green-100 text-green-700' : 'admin-pill-err bg-red-100 text-red-700')),
    pct: pct,
    tables: tables,
    rows: rows,
    error: p.error || ''
  };
}

// ---- exports and seeding ----

export function exportKind(s) {
  return s === 'completed' ? 'ok' : (s === 'failed' ? 'err' : (s === 'running' ? 'run' : 'idle'));
}
export function exportText(s) {
  return { pending: 'Queued', running: 'Exporting', completed: 'Ready', failed: 'Failed', unavailable: 'No longer available' }[s] || s;
}
export function formatSize(bytes) {
  if (!bytes) return '—';
  if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + ' KB';
  return (bytes / 1048576).toFixed(1) + ' MB';
}
export function number(n) { return Number(n || 0).toLocaleString(); }
export function exportsBusy(list) {
  return list.some(function (b) { return b.status === 'pending' || b.status === 'running'; });
}
// What the seeding panel says of job (its counts line replaced by the read total once it has stats).
export function seedView(job) {
  var stats = job.stats;
  return {
    target: (job.state === 'done' ? 'Seeded ' : (job.state === 'running' ? 'Seeding ' : 'Could not seed ')) + job.targetEmail,
    pill: job.state === 'running' ? ['Running', 'run'] : (job.state === 'done' ? ['Done', 'ok'] : ['Failed', 'err']),
    pct: job.state === 'done' ? 100 : (job.total > 0 ? Math.min(100, Math.round(job.done * 100 / job.total)) : 0),
    counts: stats ? number(stats.messages + stats.skipped) + ' archive messages read'
      : (job.total > 0 || job.state !== 'running'
        ? number(job.state === 'done' && job.total ? job.total : job.done) + ' of ' + number(job.total) + ' archive messages'
        : 'Reading the archive…'),
    result: stats ? number(stats.messages) + (stats.messages === 1 ? ' message' : ' messages') + ' added, ' +
      number(stats.skipped) + ' already present, ' + number(stats.labels) + (stats.labels === 1 ? ' label' : ' labels') + '.' : '',
    error: job.error || ''
  };
}
