// The admin console: every account with its stored message count and administrator switch,
// and one account's synchronisation, polled each second while it runs.
import { el, readJSON, toast } from '../shared/dom.js';
import { request } from '../shared/request.js';

(function () {
  'use strict';
  var users = readJSON('admin-users', []) || [];
  var me = readJSON('admin-email', '') || '';
  var selected = '';
  var pollTimer = null;

  function q(email) { return '?email=' + encodeURIComponent(email); }
  function sameAddress(a, b) { return String(a).toLowerCase() === String(b).toLowerCase(); }
  // Two words of the name give two letters; otherwise the address's first letter.
  function initials(u) {
    var words = String(u.name || '').trim().split(/\s+/).filter(Boolean);
    if (words.length > 1) return (words[0].charAt(0) + words[1].charAt(0)).toUpperCase();
    return String(words[0] || u.email || '?').charAt(0).toUpperCase();
  }

  // The caller's own row first, the rest oldest first as the server gave them.
  users.sort(function (a, b) { return (sameAddress(b.email, me) ? 1 : 0) - (sameAddress(a.email, me) ? 1 : 0); });

  function renderUsers() {
    var body = document.getElementById('admin-users-body');
    body.innerHTML = '';
    document.getElementById('admin-account-count').textContent = String(users.length);
    document.getElementById('admin-users-empty').classList.toggle('hidden', users.length > 0);
    users.forEach(function (u) {
      var tr = el('tr', 'admin-user-row cursor-pointer' + (u.email === selected ? ' admin-selected' : ''));
      tr.dataset.email = u.email;
      // The address takes the room the other columns leave, cut when it runs out.
      var who = el('td', 'w-full max-w-0 py-3 pr-3');
      var line = el('div', 'flex items-center gap-3');
      line.appendChild(el('span', 'hidden h-8 w-8 shrink-0 items-center sm:flex justify-center rounded-full bg-blue-600 text-xs font-semibold text-white', initials(u)));
      var names = el('div', 'min-w-0');
      var top = el('div', 'flex items-center gap-2');
      top.appendChild(el('span', 'truncate font-medium text-gray-900', u.email));
      if (sameAddress(u.email, me)) top.appendChild(el('span', 'rounded-full bg-gray-100 px-2 py-0.5 text-xs text-gray-600', 'You'));
      names.appendChild(top);
      if (u.name) names.appendChild(el('div', 'truncate text-xs text-gray-500', u.name));
      line.appendChild(names);
      who.appendChild(line);
      tr.appendChild(who);

      var count = el('td', 'admin-msg-count whitespace-nowrap py-3 pr-3 text-right tabular-nums text-gray-700', u.msgCount === undefined ? '…' : Number(u.msgCount).toLocaleString());
      tr.appendChild(count);

      var adminCell = el('td', 'whitespace-nowrap py-3 pr-3');
      var label = el('label', 'inline-flex items-center gap-2');
      var sw = el('input', 'qv-switch admin-toggle');
      sw.type = 'checkbox';
      sw.checked = !!u.isAdmin;
      sw.setAttribute('aria-label', 'Administrator: ' + u.email);
      if (sameAddress(u.email, me)) {
        sw.disabled = true;
        label.title = 'You cannot change your own administrator status';
      }
      sw.addEventListener('click', function (e) { e.stopPropagation(); });
      sw.addEventListener('change', function () { toggleAdmin(u, sw); });
      label.appendChild(sw);
      label.appendChild(el('span', 'hidden text-xs text-gray-500 admin-toggle-text sm:inline', u.isAdmin ? 'Admin' : 'User'));
      adminCell.appendChild(label);
      tr.appendChild(adminCell);

      var sync = el('td', 'whitespace-nowrap py-3 text-right');
      var btn = el('button', 'qv-secondary-btn admin-row-resync', 'Resync');
      btn.type = 'button';
      btn.addEventListener('click', function (e) { e.stopPropagation(); select(u.email); resync(u.email); });
      sync.appendChild(btn);
      tr.appendChild(sync);

      tr.addEventListener('click', function () { select(u.email); });
      body.appendChild(tr);
    });
  }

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

  function formatTime(s) {
    if (!s || s.indexOf('0001-') === 0) return '';
    var d = new Date(s);
    return isNaN(d.getTime()) ? '' : d.toLocaleTimeString();
  }
  function listInto(id, items, name, value) {
    var ul = document.getElementById(id);
    ul.innerHTML = '';
    if (!items || !items.length) {
      ul.appendChild(el('li', 'py-2 text-gray-400', 'Nothing stored yet.'));
      return;
    }
    items.forEach(function (it) {
      var li = el('li', 'flex justify-between gap-3 py-1.5');
      li.appendChild(el('span', 'truncate text-gray-700', name(it)));
      li.appendChild(el('span', 'tabular-nums text-gray-500', String(value(it))));
      ul.appendChild(li);
    });
  }
  function renderProgress(d) {
    var p = d.progress;
    var phase = document.getElementById('admin-sync-phase');
    var bar = document.getElementById('admin-sync-bar');
    var counts = document.getElementById('admin-sync-counts');
    var times = document.getElementById('admin-sync-times');
    var err = document.getElementById('admin-sync-error');
    if (p) {
      var word = p.phase ? p.phase.charAt(0).toUpperCase() + p.phase.slice(1) : 'Done';
      phase.textContent = p.active ? 'Syncing · ' + p.phase : (p.lastError ? 'Failed' : word);
      phase.className = 'rounded-full px-2.5 py-0.5 text-xs font-medium ' +
        (p.active ? 'admin-pill-run bg-blue-100 text-blue-700' : (p.lastError ? 'admin-pill-err bg-red-100 text-red-700' : 'admin-pill-ok bg-green-100 text-green-700'));
      var pct = Math.max(0, Math.min(100, Number(p.pct) || 0));
      bar.style.width = pct + '%';
      counts.textContent = Number(p.syncedMessages || 0).toLocaleString() + ' of ' + Number(p.totalMessages || 0).toLocaleString() +
        ' messages (' + pct.toFixed(0) + '%)';
      var started = formatTime(p.startedAt), finished = formatTime(p.finishedAt);
      times.textContent = started ? 'Started ' + started + (finished && !p.active ? ' · finished ' + finished + ' (' + Number(p.durationSec || 0).toFixed(1) + ' s)' : '') : '';
      err.textContent = p.lastError || '';
      err.classList.toggle('hidden', !p.lastError);
    } else {
      phase.textContent = 'Idle';
      phase.className = 'rounded-full bg-gray-100 px-2.5 py-0.5 text-xs font-medium text-gray-600';
      bar.style.width = '0%';
      counts.textContent = 'No synchronisation in this session.';
      times.textContent = '';
      err.classList.add('hidden');
    }
    listInto('admin-sync-folders', d.folders, function (f) { return f.mailbox; }, function (f) { return f.count; });
    listInto('admin-sync-labels', d.labels, function (l) { return l.name; }, function (l) { return l.count; });
    return !!(p && p.active);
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
