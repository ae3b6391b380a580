// The admin console's accounts: the table of accounts and one account's synchronisation panel.

import { el } from '../shared/dom.js';
import { initials, sameAddress, syncView } from './state.js';

// The accounts' table; `on` handles a row's switch (toggleAdmin(user, switch)), its Resync
// (resync(email)) and a click on it (select(email)).
export function renderUsers(users, selected, me, on) {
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
    sw.addEventListener('change', function () { on.toggleAdmin(u, sw); });
    label.appendChild(sw);
    label.appendChild(el('span', 'hidden text-xs text-gray-500 admin-toggle-text sm:inline', u.isAdmin ? 'Admin' : 'User'));
    adminCell.appendChild(label);
    tr.appendChild(adminCell);

    var sync = el('td', 'whitespace-nowrap py-3 text-right');
    var btn = el('button', 'qv-secondary-btn admin-row-resync', 'Resync');
    btn.type = 'button';
    btn.addEventListener('click', function (e) { e.stopPropagation(); on.select(u.email); on.resync(u.email); });
    sync.appendChild(btn);
    tr.appendChild(sync);

    tr.addEventListener('click', function () { on.select(u.email); });
    body.appendChild(tr);
  });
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
// The synchronisation panel for answer d; whether a synchronisation runs.
export function renderProgress(d) {
  var p = d.progress;
  var v = syncView(p);
  var phase = document.getElementById('admin-sync-phase');
  phase.textContent = v.phase;
  phase.className = v.pill;
  document.getElementById('admin-sync-bar').style.width = v.pct + '%';
  document.getElementById('admin-sync-counts').textContent = v.counts;
  document.getElementById('admin-sync-times').textContent = v.times;
  var err = document.getElementById('admin-sync-error');
  if (p) {
    err.textContent = v.error;
    err.classList.toggle('hidden', !v.error);
  } else err.classList.add('hidden');
  listInto('admin-sync-folders', d.folders, function (f) { return f.mailbox; }, function (f) { return f.count; });
  listInto('admin-sync-labels', d.labels, function (l) { return l.name; }, function (l) { return l.count; });
  return !!(p && p.active);
}
