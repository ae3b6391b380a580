// The shell's calls the templates and the area scripts make: the account in view, the sign-in
// redirect, toasts, modals, the confirmation dialog and menus that close on a click outside.

import { toast } from '../shared/dom.js';
import { authExpiredRedirect, closeModal, getCurrentAccountEmail, openModal } from './page.js';

export function installBasics() {
  window.getCurrentAccountEmail = getCurrentAccountEmail;
  window.getCurrentMailbox = function () {
    var parts = window.location.pathname.split('/');
    return parts[1] === 'mailbox' ? (parts[3] || 'inbox') : '';
  };
  window.accountParam = function () { return 'email=' + encodeURIComponent(getCurrentAccountEmail()); };
  window.authExpiredRedirect = authExpiredRedirect;

  // Toasts stay 3 s, then fade for 0.3 s.
  window.showToast = function (message, kind) { toast(message, kind); };
  window.qvCloseModal = closeModal;

  window.showConfirmModal = function (message, onConfirm) {
    document.getElementById('confirm-modal-message').textContent = message;
    var ok = document.getElementById('confirm-modal-ok');
    ok.onclick = function () { closeModal('confirm-modal'); if (onConfirm) onConfirm(); };
    openModal('confirm-modal');
  };

  // Menus close on any click outside them.
  window.qvToggleMenu = function (id) {
    var m = document.getElementById(id);
    if (!m) return;
    var wasHidden = m.classList.contains('hidden');
    document.querySelectorAll('.qv-menu').forEach(function (x) { x.classList.add('hidden'); });
    if (wasHidden) m.classList.remove('hidden');
  };
  // The application switcher: its button opens it, each of its links closes it.
  window.toggleNavSwitcher = function () { window.qvToggleMenu('nav-switcher-menu'); };
  document.addEventListener('click', function (e) {
    if (e.target.closest('.qv-menu') || e.target.closest('[aria-haspopup]') || e.target.closest('#account-menu-btn')) return;
    if (e.target.closest('[onclick*="qvToggleMenu"]')) return;
    document.querySelectorAll('.qv-menu').forEach(function (x) { x.classList.add('hidden'); });
  });
}
