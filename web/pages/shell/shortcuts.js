// Keyboard shortcuts, ignored while typing or with modifiers; Escape closes the top dialog.

import { closeModal, modalOpen, openModal } from './page.js';

export function installShortcuts() {
  document.addEventListener('keydown', function (e) {
    var t = e.target;
    if (e.key === 'Escape') {
      var order = ['compose-modal', 'shortcuts-modal', 'label-modal', 'edit-labels-panel', 'confirm-modal', 'contact-modal', 'contact-label-modal'];
      for (var i = 0; i < order.length; i++) if (modalOpen(order[i])) { closeModal(order[i]); return; }
      if (t && /INPUT|TEXTAREA|SELECT/.test(t.tagName)) { t.blur(); return; }
      var back = document.getElementById('msg-back-url');
      if (back && back.value) window.htmxNavigate(back.value);
      return;
    }
    if (e.ctrlKey || e.altKey || e.metaKey) return;
    if (t && (/INPUT|TEXTAREA|SELECT/.test(t.tagName) || t.isContentEditable)) {
      if (t.id === 'search-input' && e.key === 'Enter') { e.preventDefault(); window.doSearch(); }
      return;
    }
    if (e.key === '/') { e.preventDefault(); var s = document.getElementById('search-input'); if (s) s.focus(); }
    else if (e.key === '?') { openModal('shortcuts-modal'); }
    else if (e.key === 'c' || e.key === 'C') { window.openCompose(); }
    else if (e.key === 'A' && window.markAllReadShortcut) { window.markAllReadShortcut(); }
    else if (e.key === 'e' && window.archiveMsg) { window.archiveMsg(); }
    else if ((e.key === '#' || e.key === 'Delete') && window.deleteMsg) { window.deleteMsg(); }
    else if ((e.key === 'j' || e.key === 'k') && window.gotoNeighborMessage) { window.gotoNeighborMessage(e.key === 'j' ? 1 : -1); }
    else if (e.key === 'r' && document.getElementById('msg-back-url')) {
      var parts = window.location.pathname.split('/');
      window.replyToMessage(parts[parts.length - 1]);
    }
  });
}
