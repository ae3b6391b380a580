// The admin console's exports section: the recent exports, the seeding's sources and its job's
// panel.

import { el } from '../shared/dom.js';
import { exportKind, exportText, formatSize, number, seedView } from './state.js';

function pill(node, text, kind) {
  var cls = {
    run: 'admin-pill-run bg-blue-100 text-blue-700',
    ok: 'admin-pill-ok bg-green-100 text-green-700',
    err: 'admin-pill-err bg-red-100 text-red-700',
    idle: 'admin-pill-idle bg-gray-100 text-gray-600'
  }[kind];
  node.className = 'rounded-full px-2.5 py-0.5 text-xs font-medium ' + cls;
  node.textContent = text;
  return node;
}
function formatTime(s) {
  var d = new Date(s);
  if (isNaN(d.getTime()) || d.getFullYear() < 1970) return '—';
  return d.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
}
// The accounts as choices of select, after a placeholder when given.
export function fillAccounts(select, users, placeholder) {
  select.innerHTML = '';
  if (placeholder) select.appendChild(new Option(placeholder, ''));
  users.forEach(function (u) { select.appendChild(new Option(u.name ? u.name + ' <' + u.email + '>' : u.email, u.email)); });
}
// The seeding's sources: the upload (when there is one) and the finished exports.
export function renderSources(exportsList, uploaded) {
  var select = document.getElementById('admin-seed-source');
  var keep = select.value;
  select.innerHTML = '';
  select.appendChild(new Option('Choose an export or upload an archive', ''));
  if (uploaded) select.appendChild(new Option('Uploaded: ' + uploaded.name, 'file'));
  exportsList.filter(function (b) { return b.status === 'completed'; }).forEach(function (b) {
    select.appendChild(new Option('Export #' + b.id + ' · ' + b.email + ' · ' + number(b.message_count) + (Number(b.message_count) === 1 ? ' message' : ' messages'), 'backup:' + b.id));
  });
  if (keep && Array.prototype.some.call(select.options, function (o) { return o.value === keep; })) select.value = keep;
}
// The recent exports' table, and the sources they offer.
export function renderExports(exportsList, uploaded) {
  var body = document.getElementById('admin-exports-body');
  body.innerHTML = '';
  if (!exportsList.length) {
    var tr = el('tr');
    var td = el('td', 'py-6 text-center text-gray-500', 'No exports yet. Choose an account above to make the first.');
    td.colSpan = 7;
    tr.appendChild(td);
    body.appendChild(tr);
  }
  exportsList.forEach(function (b) {
    var tr = el('tr', 'admin-export-row');
    tr.dataset.status = b.status;
    tr.dataset.id = String(b.id);
    tr.appendChild(el('td', 'py-2.5 pr-3 font-medium', '#' + b.id));
    tr.appendChild(el('td', 'max-w-[14rem] truncate py-2.5 pr-3', b.email));
    var st = el('td', 'py-2.5 pr-3');
    var p = pill(el('span'), exportText(b.status), exportKind(b.status));
    if (b.error) p.title = b.error;
    st.appendChild(p);
    tr.appendChild(st);
    tr.appendChild(el('td', 'py-2.5 pr-3 text-right tabular-nums', b.status === 'completed' ? number(b.message_count) : '—'));
    tr.appendChild(el('td', 'py-2.5 pr-3 text-right tabular-nums', formatSize(b.file_size)));
    tr.appendChild(el('td', 'whitespace-nowrap py-2.5 pr-3 text-gray-500', formatTime(b.created_at)));
    var act = el('td', 'py-2.5 text-right');
    if (b.status === 'completed') {
      var a = el('a', 'admin-export-link text-sm font-medium text-blue-600 hover:underline', 'Download');
      a.href = '/api/admin/export-download?backupId=' + encodeURIComponent(b.id);
      a.setAttribute('download', '');
      act.appendChild(a);
    }
    tr.appendChild(act);
    body.appendChild(tr);
  });
  renderSources(exportsList, uploaded);
}
// The seeding job's panel.
export function renderJob(job) {
  var box = document.getElementById('admin-seed-job');
  box.classList.remove('hidden');
  box.dataset.state = job.state;
  var v = seedView(job);
  document.getElementById('admin-seed-job-target').textContent = v.target;
  document.getElementById('admin-seed-source-label').textContent = 'From ' + job.source;
  pill(document.getElementById('admin-seed-state'), v.pill[0], v.pill[1]);
  document.getElementById('admin-seed-bar').style.width = v.pct + '%';
  document.getElementById('admin-seed-counts').textContent = v.counts;
  var result = document.getElementById('admin-seed-result');
  result.classList.toggle('hidden', !job.stats);
  if (job.stats) result.textContent = v.result;
  var err = document.getElementById('admin-seed-error');
  err.textContent = v.error;
  err.classList.toggle('hidden', !v.error);
}
