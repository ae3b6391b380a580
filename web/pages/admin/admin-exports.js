// The admin console's exports section: start an export of an account, the recent exports with
// their downloads (refreshed every 2 s while one is under way), uploading an archive and seeding
// an account from an export or an upload, its progress polled each second.
//
// Bundled into js/admin-exports.js by scripts/build-pages.sh: exports-view.js draws; this module
// holds what the section's forms and buttons do.
import { readJSON, toast as showToast } from '../shared/dom.js';
import { request } from '../shared/request.js';
import { exportsBusy } from './state.js';
import { fillAccounts, renderExports, renderJob, renderSources } from './exports-view.js';

// This page's toasts stay 3.5 s.
function toast(message, kind) { showToast(message, kind, 3500); }

(function () {
  'use strict';
  var form = document.getElementById('admin-export-form');
  if (!form) return;
  var exportTimer = null, seedTimer = null;
  var uploaded = null;  // {filePath, name} of the last upload

  var users = readJSON('admin-users', []);
  fillAccounts(document.getElementById('admin-export-account'), users);
  fillAccounts(document.getElementById('admin-seed-target'), users, 'Choose an account');

  var exportsList = [];
  function loadExports() {
    return request('GET', '/api/admin/export-status').then(function (d) {
      exportsList = (d && d.exports) || [];
      renderExports(exportsList, uploaded);
      var busy = exportsBusy(exportsList);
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
      renderSources(exportsList, uploaded);
      document.getElementById('admin-seed-source').value = 'file';
    }, function (e) {
      result.textContent = e.message;
      toast(e.message, 'error');
    }).then(function () { ev.target.value = ''; });
  });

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
