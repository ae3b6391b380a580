// The notes page's calls of the notes API.

import { request } from '../shared/request.js';
import { KEEPALIVE_MAX } from './state.js';

// The notes page's wording: a refusal without the server's text says nothing of its own, and an
// answer that is not a JSON value resolves to {}.
var WORDING = {
  signedOut: 'signed out',
  failText: function () { return ''; },
  notJSON: function () { return {}; }
};
export function api(method, url, body) {
  return request(method, url, body, undefined, WORDING).then(function (d) { return d || {}; });
}

// A save, sent so that it may outlive the page when it is small enough.
export function postUpdate(payload) {
  var body = JSON.stringify(payload);
  return fetch('/api/notes/update', {
    method: 'POST', credentials: 'same-origin', cache: 'no-store', keepalive: body.length < KEEPALIVE_MAX,
    headers: { 'Content-Type': 'application/json' }, body: body
  });
}

// The server's preview of a sheet note (of its version `version` when given), '' when none.
export function sheetPreview(id, version) {
  var url = '/api/notes/sheet-preview?id=' + encodeURIComponent(id) + (version !== undefined ? '&version=' + encodeURIComponent(version) : '');
  return fetch(url, { credentials: 'same-origin', cache: 'no-store' })
    .then(function (r) { return r.ok ? r.text() : ''; })
    .catch(function () { return ''; });
}
