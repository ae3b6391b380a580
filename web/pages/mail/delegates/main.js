// The delegations page's script (js/delegates.js): share the mailbox with a colleague, change or
// withdraw what they may do, and open the mailboxes shared with you. Runs on every load of the
// page's content.
import { request } from '../../shared/request.js';
import { permissionTitle, splitDelegations } from './state.js';

// Every call says JSON; a signed-out answer goes to sign-in when the shell is there to send it.
function call(method, url, body) {
  var signedOut = window.authExpiredRedirect ? 'Signed out' : false;
  return request(method, url, body, { 'Content-Type': 'application/json' }, { signedOut: signedOut });
}
function toast(message, kind) { if (window.showToast) window.showToast(message, kind); }

function start(page) {
  var me = (page.dataset.email || '').toLowerCase();

  function checked(form) {
    var out = [];
    document.querySelectorAll('input[data-perm-form="' + form + '"]').forEach(function (c) { if (c.checked) out.push(c.value); });
    return out;
  }
  function badges(perms) {
    var box = document.createElement('span');
    box.className = 'flex flex-wrap gap-1';
    (Array.isArray(perms) ? perms : []).forEach(function (p) {
      var b = document.createElement('span');
      b.className = 'qv-perm-badge rounded-full bg-blue-50 px-2 py-0.5 text-xs font-medium text-blue-700';
      b.textContent = permissionTitle(p);
      box.appendChild(b);
    });
    return box;
  }
  function button(label, cls, onClick) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = cls;
    b.textContent = label;
    b.addEventListener('click', onClick);
    return b;
  }
  function row(address, perms, actions) {
    var li = document.createElement('li');
    li.className = 'flex flex-wrap items-center gap-3 py-3';
    li.dataset.address = address;
    var avatar = document.createElement('span');
    avatar.className = 'flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-blue-600 text-xs font-semibold text-white';
    avatar.textContent = address.charAt(0).toUpperCase();
    var who = document.createElement('span');
    who.className = 'min-w-0 flex-1';
    var name = document.createElement('span');
    name.className = 'block truncate text-sm font-medium text-gray-900';
    name.textContent = address;
    who.appendChild(name);
    who.appendChild(badges(perms));
    var act = document.createElement('span');
    act.className = 'flex gap-2';
    actions.forEach(function (a) { act.appendChild(a); });
    li.appendChild(avatar);
    li.appendChild(who);
    li.appendChild(act);
    return li;
  }

  var editing = null;
  function openEdit(d) {
    editing = d;
    document.getElementById('delegate-edit-who').textContent = d.delegate_email;
    var have = Array.isArray(d.permissions) ? d.permissions : [];
    document.querySelectorAll('input[data-perm-form="edit"]').forEach(function (c) { c.checked = have.indexOf(c.value) >= 0; });
    document.getElementById('delegate-edit-modal').classList.remove('hidden');
  }
  document.getElementById('delegate-edit-save').addEventListener('click', function () {
    if (!editing) return;
    call('PUT', '/api/delegates', { delegate_email: editing.delegate_email, permissions: checked('edit') })
      .then(function () { window.qvCloseModal('delegate-edit-modal'); toast('Permissions updated'); load(); },
        function (e) { toast(e.message, 'error'); });
  });

  function remove(d) {
    window.showConfirmModal('Stop sharing your mailbox with ' + d.delegate_email + '?', function () {
      call('DELETE', '/api/delegates', { delegate_email: d.delegate_email })
        .then(function () { toast('Access removed'); load(); }, function (e) { toast(e.message, 'error'); });
    });
  }

  function open(d) {
    call('POST', '/api/delegates/switch', { target_email: d.delegator_email })
      .then(function () { window.open('/mailbox/' + encodeURIComponent(d.delegator_email) + '/inbox', '_blank'); },
        function (e) { toast(e.message, 'error'); });
  }

  function render(list) {
    var given = document.getElementById('delegations-given');
    var received = document.getElementById('delegations-received');
    given.innerHTML = '';
    received.innerHTML = '';
    var split = splitDelegations(list, me);
    split.given.forEach(function (d) {
      given.appendChild(row(d.delegate_email, d.permissions, [
        button('Edit', 'qv-secondary-btn', function () { openEdit(d); }),
        button('Remove', 'qv-secondary-btn text-red-600', function () { remove(d); })
      ]));
    });
    split.received.forEach(function (d) {
      received.appendChild(row(d.delegator_email, d.permissions, [
        button('Open mailbox', 'qv-primary-btn', function () { open(d); })
      ]));
    });
    document.getElementById('delegations-given-empty').classList.toggle('hidden', given.children.length > 0);
    document.getElementById('delegations-received-empty').classList.toggle('hidden', received.children.length > 0);
  }
  function load() {
    return call('GET', '/api/delegates').then(render, function (e) { toast(e.message, 'error'); });
  }

  document.getElementById('delegate-form').addEventListener('submit', function (e) {
    e.preventDefault();
    var err = document.getElementById('delegate-error');
    var input = document.getElementById('delegate-email');
    var address = input.value.trim();
    err.classList.add('hidden');
    if (!address) { err.textContent = 'Enter the address of a colleague.'; err.classList.remove('hidden'); return; }
    call('POST', '/api/delegates', { delegate_email: address, permissions: checked('add') })
      .then(function () {
        input.value = '';
        // Back to the form's defaults: read only.
        document.querySelectorAll('input[data-perm-form="add"]').forEach(function (c) { c.checked = c.value === 'read'; });
        toast('Mailbox shared with ' + address);
        load();
      },
      function (ex) { err.textContent = ex.message; err.classList.remove('hidden'); });
  });

  load();
}

var page = document.getElementById('delegates-page');
if (page && !page.dataset.bound) {
  page.dataset.bound = '1';
  start(page);
}
