// The filters page's ground: its elements, the API calls for the mailbox the page acts for,
// the status line and the form's error.
import { request } from '../../shared/request.js';
import { actingForPath } from './state.js';

export var els = {};
export function findElements() {
  ['filter-form', 'filter-name', 'filter-conditions', 'filter-actions', 'filter-error', 'filters-list', 'filters-status',
    'filter-save', 'filter-form-title'].forEach(function (id) { els[id] = document.getElementById(id); });
}

// A delegated mailbox is named by ?email= on the page; the API calls carry it on. A 401 is
// shown like any refusal.
var actingFor = new URLSearchParams(window.location.search).get('email');
export function call(method, path, body) {
  return request(method, actingForPath(path, actingFor), body, undefined, { signedOut: false });
}

export function showStatus(text, kind) {
  var box = els['filters-status'];
  box.textContent = text;
  box.className = 'mt-4 rounded-lg border border-l-4 border-gray-200 bg-gray-50 px-4 py-2.5 text-sm text-gray-700 ' +
    (kind === 'error' ? 'border-l-red-500' : 'border-l-blue-500');
  clearTimeout(box.__t);
  box.__t = setTimeout(function () { box.classList.add('hidden'); }, 6000);
}
export function showError(text) {
  els['filter-error'].textContent = text;
  els['filter-error'].classList.toggle('hidden', !text);
}
