// Drawing the delegations: a row per colleague with the permission badges and its buttons, the
// two lists and their empty notes. What a click does comes in as an argument.
import { el } from '../../shared/dom.js';
import { permissionTitle } from './state.js';

function badges(perms) {
  var box = el('span', 'flex flex-wrap gap-1');
  (Array.isArray(perms) ? perms : []).forEach(function (p) {
    box.appendChild(el('span', 'qv-perm-badge rounded-full bg-blue-50 px-2 py-0.5 text-xs font-medium text-blue-700', permissionTitle(p)));
  });
  return box;
}

export function button(label, cls, onClick) {
  var b = el('button', cls, label);
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}

function row(address, perms, actions) {
  var li = el('li', 'flex flex-wrap items-center gap-3 py-3');
  li.dataset.address = address;
  var avatar = el('span', 'flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-blue-600 text-xs font-semibold text-white',
    address.charAt(0).toUpperCase());
  var who = el('span', 'min-w-0 flex-1');
  who.appendChild(el('span', 'block truncate text-sm font-medium text-gray-900', address));
  who.appendChild(badges(perms));
  var act = el('span', 'flex gap-2');
  actions.forEach(function (a) { act.appendChild(a); });
  li.appendChild(avatar);
  li.appendChild(who);
  li.appendChild(act);
  return li;
}

// The delegations split ({given, received}); on: {edit(d), remove(d), open(d)}.
export function render(split, on) {
  var given = document.getElementById('delegations-given');
  var received = document.getElementById('delegations-received');
  given.innerHTML = '';
  received.innerHTML = '';
  split.given.forEach(function (d) {
    given.appendChild(row(d.delegate_email, d.permissions, [
      button('Edit', 'qv-secondary-btn', function () { on.edit(d); }),
      button('Remove', 'qv-secondary-btn text-red-600', function () { on.remove(d); })
    ]));
  });
  split.received.forEach(function (d) {
    received.appendChild(row(d.delegator_email, d.permissions, [
      button('Open mailbox', 'qv-primary-btn', function () { on.open(d); })
    ]));
  });
  document.getElementById('delegations-given-empty').classList.toggle('hidden', given.children.length > 0);
  document.getElementById('delegations-received-empty').classList.toggle('hidden', received.children.length > 0);
}
