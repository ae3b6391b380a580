// The admin console's database section: the current target, a test of other settings and the
// live switch with its status and phase, polled each second while the job is under way (an
// empty state counts as under way: the copy has not started yet, or no copy was asked for).
import { toast as showToast } from '../shared/dom.js';
import { request } from '../shared/request.js';

// This page's toasts stay 3.5 s.
function toast(message, kind) { showToast(message, kind, 3500); }

(function () {
  'use strict';
  var form = document.getElementById('admin-db-form');
  if (!form) return;
  var pollTimer = null;

  function settings() {
    var port = parseInt(form.elements.port.value, 10);
    return {
      host: form.elements.host.value.trim(),
      port: isNaN(port) ? 0 : port,
      name: form.elements.name.value.trim(),
      user: form.elements.user.value.trim(),
      pass: form.elements.pass.value
    };
  }
  function describe(t) {
    if (t.host === 'sqlite') return 'SQLite file ' + t.name;
    return 'MariaDB/MySQL ' + t.host + ':' + (t.port || 3306) + ' / ' + t.name + (t.user ? ' as ' + t.user : '');
  }

  function loadCurrent() {
    return request('GET', '/api/admin/db-config').then(function (t) {
      document.getElementById('admin-db-current').textContent = 'In use: ' + describe(t);
      document.getElementById('admin-db-override').classList.toggle('hidden', !t.override);
    }, function (e) {
      document.getElementById('admin-db-current').textContent = 'The current database could not be read: ' + e.message;
    });
  }

  function testResult(ok, text) {
    var span = document.getElementById('admin-db-test-result');
    span.textContent = text;
    span.className = 'text-sm ' + (ok ? 'text-green-700' : 'text-red-700');
  }

  document.getElementById('admin-db-test').addEventListener('click', function () {
    var btn = this;
    btn.disabled = true;
    testResult(true, 'Testing…');
    var headers = form.elements.create.checked ? { 'X-Create-If-Missing': 'true' } : {};
    request('POST', '/api/admin/db-config', settings(), headers).then(function (d) {
      testResult(!!d.ok, d.ok ? 'Connection works.' : d.error);
    }, function (e) { testResult(false, e.message); }).then(function () { btn.disabled = false; });
  });

  function setBusy(busy) {
    document.getElementById('admin-db-switch').disabled = busy;
    document.getElementById('admin-db-test').disabled = busy;
  }

  function renderJob(d) {
    var box = document.getElementById('admin-db-job');
    if (!d || d.state === 'none') { box.classList.add('hidden'); return false; }
    box.classList.remove('hidden');
    var p = d.progress || {};
    var underWay = d.state === '' || d.state === 'running';
    document.getElementById('admin-db-job-target').textContent = 'Switch to ' + d.targetHost + ' / ' + d.targetName;
    var state = document.getElementById('admin-db-job-state');
    // The phase says where a switch is; changes made meanwhile are refused until it is done.
    var label = d.state === 'error' ? 'Failed' : ({
      copying: 'Copying data — changes wait', switching: 'Switching over', done: 'Done'
    }[d.phase] || 'Preparing');
    state.textContent = label;
    state.className = 'rounded-full px-2.5 py-0.5 text-xs font-medium ' + (underWay ? 'admin-pill-run bg-blue-100 text-blue-700'
      : (d.state === 'done' ? 'admin-pill-ok bg-green-100 text-green-700' : 'admin-pill-err bg-red-100 text-red-700'));
    var total = Number(p.tablesTotal || 0), done = Number(p.tablesDone || 0);
    var pct = d.state === 'done' ? 100 : (total ? Math.floor(100 * done / total) : 0);
    document.getElementById('admin-db-job-bar').style.width = pct + '%';
    document.getElementById('admin-db-job-tables').textContent = underWay && d.phase === 'switching'
      ? 'Moving the server to the new database…'
      : total ? done + ' of ' + total + ' tables' + (p.currentTable && underWay ? ' · ' + p.currentTable : '')
        : (underWay ? 'Pausing background work and connecting…' : '');
    document.getElementById('admin-db-job-rows').textContent = p.rowsCopied || p.tableRows
      ? Number((p.rowsCopied || 0) + (underWay ? (p.tableRows || 0) : 0)).toLocaleString() + ' rows copied' : '';
    var err = document.getElementById('admin-db-job-error');
    err.textContent = p.error || '';
    err.classList.toggle('hidden', !p.error);
    return underWay;
  }

  function poll() {
    if (pollTimer) { clearTimeout(pollTimer); pollTimer = null; }
    return request('GET', '/api/admin/db-config/migration-status').then(function (d) {
      var underWay = renderJob(d);
      setBusy(underWay);
      if (underWay) {
        pollTimer = setTimeout(poll, 1000);
      } else if (d.state === 'done' && form.dataset.watching === '1') {
        form.dataset.watching = '';
        toast('The server now runs on ' + d.targetName);
        loadCurrent();
      } else if (d.state === 'error' && form.dataset.watching === '1') {
        form.dataset.watching = '';
        toast('The switch failed; the server stays on its database', 'error');
      }
    }, function () { pollTimer = setTimeout(poll, 3000); });
  }

  form.addEventListener('submit', function (e) {
    e.preventDefault();
    var s = settings();
    var transfer = form.elements.transfer.checked;
    var question = transfer
      ? 'Copy every table into ' + s.name + ' on ' + s.host + ' (its current content is replaced) and switch to it?'
      : 'Switch this server to ' + s.name + ' on ' + s.host + ' without copying data?';
    if (!window.confirm(question)) return;
    setBusy(true);
    request('POST', '/api/admin/db-config/switch', s, { 'X-Transfer-Data': transfer ? 'true' : 'false' }).then(function () {
      form.dataset.watching = '1';
      form.elements.pass.value = '';
      poll();
    }, function (err) {
      setBusy(false);
      toast(err.message, 'error');
    });
  });

  loadCurrent();
  poll();
})();
