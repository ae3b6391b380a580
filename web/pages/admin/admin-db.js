// The admin console's database section: the current target, a test of other settings and the
// live switch with its status and phase, polled each second while the job is under way (an
// empty state counts as under way: the copy has not started yet, or no copy was asked for).
//
// Bundled into js/admin-db.js by scripts/build-pages.sh: db-view.js draws; this module holds what
// the section's buttons do.
import { toast as showToast } from '../shared/dom.js';
import { request } from '../shared/request.js';
import { describeTarget, portValue, writesWaitText } from './state.js';
import { renderJob, testResult } from './db-view.js';

// This page's toasts stay 3.5 s.
function toast(message, kind) { showToast(message, kind, 3500); }

(function () {
  'use strict';
  var form = document.getElementById('admin-db-form');
  if (!form) return;
  var pollTimer = null;

  function settings() {
    return {
      host: form.elements.host.value.trim(),
      port: portValue(form.elements.port.value),
      name: form.elements.name.value.trim(),
      user: form.elements.user.value.trim(),
      pass: form.elements.pass.value
    };
  }

  function loadCurrent() {
    return request('GET', '/api/admin/db-config').then(function (t) {
      document.getElementById('admin-db-current').textContent = 'In use: ' + describeTarget(t);
      document.getElementById('admin-db-override').classList.toggle('hidden', !t.override);
      document.getElementById('admin-db-wait').textContent = writesWaitText(t.writesWait);
    }, function (e) {
      document.getElementById('admin-db-current').textContent = 'The current database could not be read: ' + e.message;
    });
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
      } else if (d.state === 'interrupted') {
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
