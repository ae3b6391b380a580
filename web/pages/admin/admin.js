// The admin console: every account with its stored message count and administrator switch,
// and one account's synchronisation, polled each second while it runs.
//
// Bundled into js/admin.js by scripts/build-pages.sh: state.js (no DOM), users-view.js (drawing);
// this module holds what the console's clicks do.
import { readJSON, toast } from '../shared/dom.js';
import { request } from '../shared/request.js';
import { ownFirst } from './state.js';
import { renderProgress, renderUsers as renderTable } from './users-view.js';

(function () {
  'use strict';
  var users = readJSON('admin-users', []) || [];
  var me = readJSON('admin-email', '') || '';
  var selected = '';
  var pollTimer = null;

  function q(email) { return '?email=' + encodeURIComponent(email); }

  ownFirst(users, me);
  var ON = { toggleAdmin: toggleAdmin, resync: resync, select: select };
  function renderUsers() { renderTable(users, selected, me, ON); }

  function loadCounts() {
    return request('GET', '/api/admin/user-counts').then(function (list) {
      var byEmail = {};
      (list || []).forEach(function (c) { byEmail[c.email] = c.msgCount; });
      users.forEach(function (u) { u.msgCount = byEmail[u.email] || 0; });
      renderUsers();
    }, function (e) { toast(e.message, 'error'); });
  }

  function toggleAdmin(u, sw) {
    sw.disabled = true;
    request('POST', '/api/admin/toggle-admin' + q(u.email)).then(function () {
      u.isAdmin = !u.isAdmin;
      toast(u.email + (u.isAdmin ? ' is now an administrator' : ' is no longer an administrator'));
      renderUsers();
    }, function (e) {
      sw.checked = !!u.isAdmin;
      sw.disabled = false;
      toast(e.message, 'error');
    });
  }

  function stopPolling() { if (pollTimer) { clearTimeout(pollTimer); pollTimer = null; } }
  function poll(email) {
    stopPolling();
    return request('GET', '/api/admin/sync-progress' + q(email)).then(function (d) {
      if (email !== selected) return;
      var active = renderProgress(d);
      if (active) {
        pollTimer = setTimeout(function () { poll(email); }, 1000);
      } else if (document.getElementById('admin-sync').dataset.wasActive === '1') {
        loadCounts();
      }
      document.getElementById('admin-sync').dataset.wasActive = active ? '1' : '';
    }, function (e) { toast(e.message, 'error'); });
  }
  function select(email) {
    if (selected !== email) document.getElementById('admin-sync').dataset.wasActive = '';
    selected = email;
    document.getElementById('admin-sync-account').textContent = email;
    document.getElementById('admin-resync').disabled = false;
    renderUsers();
    poll(email);
  }
  function resync(email) {
    request('POST', '/api/admin/resync' + q(email)).then(function (d) {
      toast(d.status === 'already_syncing' ? 'A synchronisation of ' + email + ' is already running' : 'Synchronisation of ' + email + ' started');
      document.getElementById('admin-sync').dataset.wasActive = '1';
      setTimeout(function () { if (selected === email) poll(email); }, 300);
    }, function (e) { toast(e.message, 'error'); });
  }

  document.getElementById('admin-resync').addEventListener('click', function () { if (selected) resync(selected); });
  document.getElementById('admin-refresh').addEventListener('click', loadCounts);

  renderUsers();
  loadCounts();
  if (users.length) select(users[0].email);
})();
