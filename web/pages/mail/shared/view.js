// What the mail list, the message view and the view-wide actions share on the page: the list's
// meta values, addresses scoped to the viewed account, a labels-menu entry, a page of ours
// read as a fragment, and the select-all state.
import { withParam } from './state.js';

export function meta(id) { var m = document.getElementById(id); return m ? m.getAttribute('content') || '' : ''; }

// path for the account being viewed (a delegated mailbox carries its address).
export function scopedURL(path) {
  return withParam(path, window.accountParam ? window.accountParam() : '');
}

// One entry of a labels menu: colour dot and name.
export function labelMenuButton(l, onclick) {
  var b = document.createElement('button');
  b.type = 'button';
  b.className = 'qv-menu-item flex w-full items-center gap-2 text-left';
  b.innerHTML = '<span class="h-2.5 w-2.5 rounded-full"></span><span class="truncate"></span>';
  b.firstChild.style.backgroundColor = l.color || '#6b7280';
  b.lastChild.textContent = l.name;
  b.onclick = onclick;
  return b;
}

// A page of ours as its fragment, parsed; a lapsed session goes to sign-in.
export function fetchFragment(url) {
  return fetch(url, { headers: { 'HX-Request': 'true' }, credentials: 'same-origin' }).then(function (r) {
    if (r.status === 401) { window.authExpiredRedirect(); throw new Error('unauthorized'); }
    if (!r.ok) throw new Error('status ' + r.status);
    return r.text();
  }).then(function (html) { return new DOMParser().parseFromString(html, 'text/html'); });
}

// The user labels of the shell's label list.
export function userLabels() {
  return (window.__quorvaneLabels || []).filter(function (l) { return !l.is_system; });
}

// Select-all mode: the whole view, not only the rows loaded, is selected.
var allSelected = false;
export function selectAllMode() { return allSelected; }
export function setSelectAllMode(on) { allSelected = !!on; }
