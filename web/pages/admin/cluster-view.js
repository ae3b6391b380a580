// The admin console's cluster section, drawn from the cluster report.

import { el } from '../shared/dom.js';
import { clusterMode, clusterSummary, shardOwner } from './state.js';

function pill(text, kind) {
  var cls = {
    live: 'admin-pill-ok bg-green-100 text-green-700',
    failover: 'admin-pill-warn bg-amber-100 text-amber-800',
    down: 'admin-pill-err bg-red-100 text-red-700',
    idle: 'admin-pill-idle bg-gray-100 text-gray-600'
  }[kind] || 'admin-pill-idle bg-gray-100 text-gray-600';
  return el('span', 'rounded-full px-2.5 py-0.5 text-xs font-medium ' + cls, text);
}

function renderWarnings(list) {
  var ul = document.getElementById('admin-cluster-warnings');
  ul.innerHTML = '';
  (list || []).forEach(function (w) {
    ul.appendChild(el('li', 'rounded-md bg-amber-50 px-3 py-2 text-amber-800', w));
  });
  ul.classList.toggle('hidden', !(list && list.length));
}

function renderShards(shards) {
  var box = document.getElementById('admin-cluster-shards');
  box.innerHTML = '';
  (shards || []).forEach(function (s) {
    var tile = el('div', 'admin-shard-tile rounded-lg border border-gray-200 bg-gray-50 p-3');
    tile.dataset.shard = String(s.shard);
    tile.dataset.status = s.status;
    var top = el('div', 'flex items-center justify-between gap-2');
    top.appendChild(el('span', 'text-sm font-semibold', 'Shard ' + s.shard));
    top.appendChild(pill(s.status === 'failover' ? 'Failover' : (s.status === 'live' ? 'Live' : 'Down'), s.status));
    tile.appendChild(top);
    tile.appendChild(el('div', 'mt-1 text-xs text-gray-500', Number(s.users || 0).toLocaleString() + (s.users === 1 ? ' account' : ' accounts')));
    tile.appendChild(el('div', 'mt-1 truncate text-xs text-gray-500', shardOwner(s)));
    box.appendChild(tile);
  });
  box.classList.toggle('hidden', !(shards && shards.length));
}

function renderNodes(nodes) {
  var body = document.getElementById('admin-cluster-nodes');
  body.innerHTML = '';
  if (!nodes || !nodes.length) {
    var tr = el('tr');
    var td = el('td', 'py-4 text-center text-gray-500', 'No node has registered.');
    td.colSpan = 5;
    tr.appendChild(td);
    body.appendChild(tr);
    return;
  }
  nodes.forEach(function (n) {
    var tr = el('tr');
    tr.dataset.node = n.node_id;
    var name = el('td', 'py-2.5 pr-3');
    var line = el('div', 'flex items-center gap-2');
    line.appendChild(el('span', 'h-2 w-2 shrink-0 rounded-full ' + (n.live ? 'bg-green-500' : 'bg-gray-400')));
    line.appendChild(el('span', 'truncate font-medium', n.node_id));
    name.appendChild(line);
    if (n.hostname) name.appendChild(el('div', 'ml-4 truncate text-xs text-gray-500', n.hostname));
    tr.appendChild(name);
    tr.appendChild(el('td', 'py-2.5 pr-3 text-gray-700', n.role));
    tr.appendChild(el('td', 'py-2.5 pr-3 tabular-nums text-gray-700', n.shard_count ? (n.shard_index + ' of ' + n.shard_count) : '—'));
    tr.appendChild(el('td', 'py-2.5 pr-3 text-gray-500', n.version || '—'));
    var seen = el('td', 'py-2.5 text-right');
    seen.appendChild(pill(n.live ? (n.age || 'Live') : (n.age || 'Down'), n.live ? 'live' : 'down'));
    if (n.last_seen) seen.title = 'Last heartbeat ' + n.last_seen + (n.started_at ? ' · started ' + n.started_at : '');
    tr.appendChild(seen);
    body.appendChild(tr);
  });
}

// The cluster report d: mode, summary, warnings, shards and nodes.
export function render(d) {
  var mode = document.getElementById('admin-cluster-mode');
  var m = clusterMode(d);
  var p = pill(m.text, m.kind);
  p.id = 'admin-cluster-mode';
  mode.replaceWith(p);
  document.getElementById('admin-cluster-summary').textContent = clusterSummary(d);
  renderWarnings(d.warnings);
  renderShards(d.shards);
  renderNodes(d.nodes);
}
