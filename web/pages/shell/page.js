// The shell's ground in the document: the account in view, account-scoped addresses, modals,
// badges and counters, JSON reads that notice a lapsed session, the search box's clear button,
// colour swatches and the live indicator.

import { badgeNumber, badgeText } from './state.js';

export var origin = window.location.origin;

export function getCurrentAccountEmail() {
  var parts = window.location.pathname.split('/');
  if (parts[1] === 'mailbox' && parts[2]) return decodeURIComponent(parts[2]);
  return window.__quorvaneEmail || '';
}
export function scoped(path) { return path + (path.indexOf('?') < 0 ? '?' : '&') + window.accountParam(); }
export function authExpiredRedirect() { window.location.href = '/login'; }
export function openModal(id) { var m = document.getElementById(id); if (m) m.classList.remove('hidden'); }
export function closeModal(id) { var m = document.getElementById(id); if (m) m.classList.add('hidden'); }
export function modalOpen(id) { var m = document.getElementById(id); return m && !m.classList.contains('hidden'); }
export function setBadge(kind, n) {
  n = Number(n) || 0;
  document.querySelectorAll('[data-badge="' + kind + '"]').forEach(function (b) {
    b.textContent = badgeText(n);
    b.hidden = n < 1;
  });
}
export function badgeValue(kind) {
  var b = document.querySelector('[data-badge="' + kind + '"]');
  if (!b) return 0;
  return badgeNumber(b.textContent, b.hidden);
}
export function getJSON(url) {
  return fetch(url, { cache: 'no-store', credentials: 'same-origin' }).then(function (r) {
    if (r.status === 401) { authExpiredRedirect(); throw new Error('unauthorized'); }
    if (!r.ok) throw new Error('status ' + r.status);
    return r.json();
  });
}
export function setCounter(id, n) {
  var el = document.getElementById(id);
  if (!el) return;
  el.textContent = String(n || 0);
  el.hidden = !(n >= 1);
}
export function updateSearchButtons() {
  var input = document.getElementById('search-input');
  var clear = document.getElementById('search-clear-btn');
  if (input && clear) clear.classList.toggle('hidden', !input.value);
}
export function renderSwatches(box, current, onPick, colours) {
  box.innerHTML = '';
  colours.forEach(function (c) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'h-7 w-7 rounded-full border-2 ' + (c === current ? 'border-gray-900' : 'border-transparent');
    b.style.backgroundColor = c;
    b.title = c;
    b.onclick = function () { onPick(c); renderSwatches(box, c, onPick, colours); };
    box.appendChild(b);
  });
}
export function setIndicator(on) {
  var el = document.getElementById('idle-indicator');
  if (!el) return;
  el.classList.toggle('bg-green-500', on);
  el.classList.toggle('bg-gray-400', !on);
  el.title = on ? 'Real-time sync: Connected' : 'Real-time sync: Disconnected';
}
// The account menu shows only the initials when its text does not fit.
export function fitAccountMenu() {
  var btn = document.getElementById('account-menu-btn');
  if (btn) btn.classList.toggle('qv-initials-only', window.qvIsPhoneLayout());
}
