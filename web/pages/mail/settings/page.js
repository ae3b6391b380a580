// The settings page's ground: saving one setting (a POST to /api/settings), the "Saved" flash
// and the toast for a refusal.
import { request } from '../../shared/request.js';

// A POST of the page: the answer, or an error with the server's text (fallback when it has
// none); a 401 is a refusal like any other.
export function post(url, body, fallback) {
  return request('POST', url, body, undefined, { signedOut: false, notJSON: function () { return {}; } }).catch(function (e) {
    if (!e.status) throw e;
    throw new Error((e.data && e.data.error) || fallback);
  });
}
export function save(body) {
  return post('/api/settings', body, 'Failed to save').then(function (d) {
    if (!d.success) throw new Error(d.error || 'Failed to save');
    return d;
  });
}

export function toast(message, kind) { if (window.showToast) window.showToast(message, kind); }

export function flashSaved(text) {
  var box = document.getElementById('settings-saved');
  if (!box) return;
  box.textContent = text || 'Saved';
  box.style.opacity = '1';
  clearTimeout(box.__t);
  box.__t = setTimeout(function () { box.style.opacity = '0'; }, 1500);
}
// "Saved" when p succeeds, its error as a toast when it fails.
export function report(p) {
  return p.then(function () { flashSaved('Saved'); }, function (e) { toast(e.message || 'Failed to save', 'error'); });
}
