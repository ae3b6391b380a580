// The delegations page's ground: the API calls (JSON; a signed-out answer goes to sign-in when
// the shell is there to send it), the toast, and the permissions a form has checked.
import { request } from '../../shared/request.js';

export function call(method, url, body) {
  var signedOut = window.authExpiredRedirect ? 'Signed out' : false;
  return request(method, url, body, { 'Content-Type': 'application/json' }, { signedOut: signedOut });
}
export function toast(message, kind) { if (window.showToast) window.showToast(message, kind); }

// The permissions checked in form ("add" or "edit").
export function checked(form) {
  var out = [];
  document.querySelectorAll('input[data-perm-form="' + form + '"]').forEach(function (c) { if (c.checked) out.push(c.value); });
  return out;
}
// Checks in form the permissions for which want(value) holds.
export function setChecked(form, want) {
  document.querySelectorAll('input[data-perm-form="' + form + '"]').forEach(function (c) { c.checked = want(c.value); });
}
