// The file viewer's edit lease: taken before editing, renewed by heartbeat, given back when the
// page goes.

import { renewEvery, state } from './viewer-state.js';
import { api, id, notice, setEditable, showHolderBanner, showRevokedBanner } from './viewer-page.js';

export function acquire() {
  return api('PUT', '/api/files/lease-acquire?id=' + encodeURIComponent(id));
}
export function startHeartbeat(heartbeatMs) {
  clearInterval(state.timer);
  state.timer = setInterval(function () {
    acquire().catch(function (e) {
      // Lost: stop renewing, freeze the page, say why.
      clearInterval(state.timer);
      setEditable(false);
      if (e.status === 403) {
        // The owner took the edit right away: nobody else holds the lease, and ours goes at
        // once so the owner need not wait for it to lapse.
        release();
        showRevokedBanner();
      } else {
        state.holding = false;
        showHolderBanner(e.data && e.data.holder);
      }
      notice('You lost the edit lock — your last save stands');
    });
  }, renewEvery(heartbeatMs));
}
function release() {
  if (!state.holding) return;
  state.holding = false;
  clearInterval(state.timer);
  var body = JSON.stringify({ id: id });
  // Outlives the page: the lease goes at once instead of lapsing a minute later. A text body,
  // never a Blob, which the desktop's web view cannot hand to its scheme handler.
  var sent = false;
  try { sent = navigator.sendBeacon && navigator.sendBeacon('/api/files/lease-release', body); } catch (e) { sent = false; }
  if (sent) return;
  try {
    fetch('/api/files/lease-release', {
      method: 'POST', keepalive: true, credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' }, body: body
    });
  } catch (e) { /* it lapses on its own */ }
}

export function wireLease() {
  window.addEventListener('pagehide', release);
  // Leaving through the page's own link: an ordinary request first (it carries whatever the
  // page's requests carry), then the way back; the beacon above covers closed tabs.
  var back = document.querySelector('a[aria-label="Back to files"]');
  if (back) back.addEventListener('click', function (e) {
    if (!state.holding) return;
    e.preventDefault();
    state.holding = false;
    clearInterval(state.timer);
    var go = function () { location.href = back.href; };
    var timer = setTimeout(go, 1500);
    api('POST', '/api/files/lease-release', { id: id }).catch(function () {}).then(function () { clearTimeout(timer); go(); });
  });
}
