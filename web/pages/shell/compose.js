// Compose: a second native window when the desktop bridge offers one, else this page; the quick
// compose dialog; and the notification permission the desktop asks for.

import { closeModal } from './page.js';

export function installCompose() {
  window.openCompose = function (replyId, forwardId, replyAll) {
    var p = new URLSearchParams();
    if (replyId) p.set('reply', replyId);
    if (replyAll) p.set('replyall', '1');
    if (forwardId) p.set('forward', forwardId);
    var url = '/compose' + (p.toString() ? '?' + p.toString() : '');
    if (typeof window.qvDesktopOpenCompose === 'function') return window.qvDesktopOpenCompose(url);
    window.location.href = url;
  };
  window.replyToMessage = function (id) { window.openCompose(id, 0, false); };
  window.qvSendComposeModal = function () {
    var err = document.getElementById('compose-modal-error');
    var body = {
      to: document.getElementById('compose-modal-to').value, cc: document.getElementById('compose-modal-cc').value,
      subject: document.getElementById('compose-modal-subject').value, body: document.getElementById('compose-modal-body').value
    };
    fetch('/api/compose', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
      .then(function (r) { return r.json().catch(function () { return {}; }).then(function (d) { if (!r.ok) throw new Error(d.error || ''); }); })
      .then(function () { closeModal('compose-modal'); })
      .catch(function (e) { err.textContent = e.message || 'Failed to send'; err.classList.remove('hidden'); });
  };

  window.qvRequestNotificationPermission = function () {
    if (typeof window.qvDesktopRequestNotifications === 'function') {
      return Promise.resolve(window.qvDesktopRequestNotifications()).then(function (v) { return !!v; }, function () { return false; });
    }
    return Promise.resolve(true);
  };
}
