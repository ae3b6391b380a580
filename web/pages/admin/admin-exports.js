// The admin console's exports section: start an export of an account, the recent exports with
// their downloads (refreshed every 2 s while one is under way), uploading an archive and seeding
// an account from an export or an upload, its progress polled each second.
import { el, readJSON, toast as showToast } from '../shared/dom.js';
import { request } from '../shared/request.js';

// This page's toasts stay 3.5 s.
function toast(message, kind) { showToast(message, kind, 3500); }

(function () {
  'use strict';
  var form = document.getElementById('admin-export-form');
  if (!form) return;
  var exportTimer = null, seedTimer = null;
  var uploaded = null;  // {filePath, name} of the last upload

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
  function statusKind(s) {
    return s === 'completed' ? 'ok' : (s === 'failed' ? 'err' : (s === 'running' ? 'run' : 'idle'));
  }
  function statusText(s) {
    return { pending: 'Queued', running: 'Exporting', completed: 'Ready', failed: 'Failed' }[s] || s;
  }
  function formatSize(bytes) {
    if (!bytes) return '—';
    if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + ' KB';
    return (bytes / 1048576).toFixed(1) + ' MB';
  }
  function formatTime(s) {
    var d = new Date(s);
    if (isNaN(d.getTime()) || d.getFullYear() < 1970) return '—';
    return d.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
  }
  function number(n) { return Number(n || 0).toLocaleString(); }

  var users = readJSON('admin-users', []);
  function fillAccounts(select, placeholder) {
    select.innerHTML = '';
    if (placeholder) select.appendChild(new Option(placeholder, ''));
    users.forEach(function (u) { select.appendChild(new Option(u.name ? u.name + ' <' + u.email + '>' : u.email, u.email)); });
  }
  fillAccounts(document.getElementById('admin-export-account'));
  fillAccounts(document.getElementById('admin-seed-target'), 'Choose an account');

  var exportsList = [];
  function renderSources() {
    var select = document.getElementById('admin-seed-source');
    var keep = select.value;
    select.innerHTML = '';
    select.appendChild(new Option('Choose an export or upload an archive', ''));
    if (uploaded) select.appendChild(new Option('Uploaded: ' + uploaded.name, 'file'));
    exportsList.filter(function (b) { return b.status === 'completed'; }).forEach(function (b) {
      select.appendChild(new Option('Export #' + b.id + ' · ' + b.email + ' · ' + number(b.message_count) + ' messages', 'backup:' + b.id));
    });
    if (keep && Array.prototype.some.call(select.options, function (o) { return o.value === keep; })) select.value = keep;
  }
  function renderExports() {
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
      var p = pill(el('span'), statusText(b.status), statusKind(b.status));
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
    renderSources();
  }
  function loadExports() {
    return request('GET', '/api/admin/export-status').then(function (d) {
      exportsList = (d && d.exports) || [];
      renderExports();
      var busy = exportsList.some(function (b) { return b.status === 'pending' || b.status === 'running'; });
      clearTimeout(exportTimer);
      if (busy) exportTimer = setTimeout(loadExports, 2000);
    }, function (e) { toast(e.message, 'error'); });
  }

  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    var email = document.getElementById('admin-export-account').value;
    if (!email) return;
    var btn = document.getElementById('admin-export-start');
    btn.disabled = true;
    request('POST', '/api/admin/export-mailbox?email=' + encodeURIComponent(email)).then(function (d) {
      toast('Export #' + d.backupId + ' started for ' + d.email + '. A download link will be mailed to the account.');
      return loadExports();
    }, function (e) { toast(e.message, 'error'); }).then(function () { btn.disabled = false; });
  });
  document.getElementById('admin-exports-refresh').addEventListener('click', loadExports);

  document.getElementById('admin-seed-file').addEventListener('change', function (ev) {
    var file = ev.target.files && ev.target.files[0];
    if (!file) return;
    var result = document.getElementById('admin-seed-upload-result');
    result.textContent = 'Uploading ' + file.name + '…';
    var data = new FormData();
    data.append('file', file);
    request('POST', '/api/admin/seed-upload', data).then(function (d) {
      uploaded = { filePath: d.filePath, name: file.name };
      result.textContent = file.name + ' uploaded (archive version ' + d.schemaVersion + ')';
      renderSources();
      document.getElementById('admin-seed-source').value = 'file';
    }, function (e) {
      result.textContent = e.message;
      toast(e.message, 'error');
    }).then(function () { ev.target.value = ''; });
  });

  function renderJob(job) {
    var box = document.getElementById('admin-seed-job');
    box.classList.remove('hidden');
    box.dataset.state = job.state;
    document.getElementById('admin-seed-job-target').textContent =
      (job.state === 'done' ? 'Seeded ' : (job.state === 'running' ? 'Seeding ' : 'Could not seed ')) + job.targetEmail;
    document.getElementById('admin-seed-source-label').textContent = 'From ' + job.source;
    var state = document.getElementById('admin-seed-state');
    if (job.state === 'running') pill(state, 'Running', 'run');
    else if (job.state === 'done') pill(state, 'Done', 'ok');
    else pill(state, 'Failed', 'err');
    var pct = job.state === 'done' ? 100 : (job.total > 0 ? Math.min(100, Math.round(job.done * 100 / job.total)) : 0);
    document.getElementById('admin-seed-bar').style.width = pct + '%';
    document.getElementById('admin-seed-counts').textContent = job.total > 0 || job.state !== 'running'
      ? number(job.state === 'done' && job.total ? job.total : job.done) + ' of ' + number(job.total) + ' archive messages'
      : 'Reading the archive…';
    var result = document.getElementById('admin-seed-result');
    var stats = job.stats;
    result.classList.toggle('hidden', !stats);
    if (stats) {
      document.getElementById('admin-seed-counts').textContent = number(stats.messages + stats.skipped) + ' archive messages read';
      result.textContent = number(stats.messages) + (stats.messages === 1 ? ' message' : ' messages') + ' added, ' +
        number(stats.skipped) + ' already present, ' + number(stats.labels) + (stats.labels === 1 ? ' label' : ' labels') + '.';
    }
    var err = document.getElementById('admin-seed-error');
    err.textContent = job.error || '';
    err.classList.toggle('hidden', !job.error);
  }
  function pollSeed(email) {
    clearTimeout(seedTimer);
    request('GET', '/api/admin/seed-status?email=' + encodeURIComponent(email)).then(function (d) {
      if (!d || !d.job) return;
      renderJob(d.job);
      if (d.job.state === 'running') seedTimer = setTimeout(function () { pollSeed(email); }, 1000);
      else if (d.job.state === 'done') toast('Seeding ' + email + ' finished');
    }, function (e) {
      toast(e.message, 'error');
      seedTimer = setTimeout(function () { pollSeed(email); }, 1000);
    });
  }
  document.getElementById('admin-seed-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var source = document.getElementById('admin-seed-source').value;
    var target = document.getElementById('admin-seed-target').value;
    if (!source) return toast('Choose an export or upload an archive first', 'error');
    if (!target) return toast('Choose the account to seed', 'error');
    var body = { targetEmail: target };
    if (source === 'file') body.sourceFilePath = uploaded.filePath;
    else body.sourceBackupId = parseInt(source.slice('backup:'.length), 10);
    var btn = document.getElementById('admin-seed-start');
    btn.disabled = true;
    request('POST', '/api/admin/seed-account', body).then(function (d) {
      renderJob({ targetEmail: d.targetEmail, source: source === 'file' ? 'uploaded file' : 'export', state: 'running', done: 0, total: 0 });
      pollSeed(d.targetEmail);
    }, function (e) { toast(e.message, 'error'); }).then(function () { btn.disabled = false; });
  });

  loadExports();
})();
