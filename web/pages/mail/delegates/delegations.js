// What the page does: load the delegations, share the mailbox with a colleague, change or
// withdraw what they may do (the shell's dialogs), and open a mailbox shared with the account.
import { call, checked, setChecked, toast } from './page.js';
import { splitDelegations } from './state.js';
import { render } from './view.js';

var me = '';
var editing = null;

function openEdit(d) {
  editing = d;
  document.getElementById('delegate-edit-who').textContent = d.delegate_email;
  var have = Array.isArray(d.permissions) ? d.permissions : [];
  setChecked('edit', function (v) { return have.indexOf(v) >= 0; });
  document.getElementById('delegate-edit-modal').classList.remove('hidden');
}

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

var rowActions = { edit: openEdit, remove: remove, open: open };

export function load() {
  return call('GET', '/api/delegates').then(function (list) { render(splitDelegations(list, me), rowActions); },
    function (e) { toast(e.message, 'error'); });
}

function saveEdit() {
  if (!editing) return;
  call('PUT', '/api/delegates', { delegate_email: editing.delegate_email, permissions: checked('edit') })
    .then(function () { window.qvCloseModal('delegate-edit-modal'); toast('Permissions updated'); load(); },
      function (e) { toast(e.message, 'error'); });
}

function share(e) {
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
      setChecked('add', function (v) { return v === 'read'; });
      toast('Mailbox shared with ' + address);
      load();
    },
    function (ex) { err.textContent = ex.message; err.classList.remove('hidden'); });
}

// me: the account's address, lower case.
export function listenDelegations(account) {
  me = account;
  document.getElementById('delegate-edit-save').addEventListener('click', saveEdit);
  document.getElementById('delegate-form').addEventListener('submit', share);
}
