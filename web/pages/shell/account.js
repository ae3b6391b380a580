// Dark mode, the sidebar and its phone drawer, signing out and switching to a delegated mailbox.

export function installAccount() {
  // Dark mode: the class, the browser's memory, open spreadsheets, and the account.
  window.toggleDarkMode = function () {
    var on = document.documentElement.classList.toggle('dark');
    try { localStorage.setItem('quorvane-dark-mode', on ? 'true' : 'false'); } catch (e) {}
    if (window.__qvEmailContrastUpdate) try { window.__qvEmailContrastUpdate(); } catch (e) {}
    if (window.__qvCellweaveThemeSync) try { window.__qvCellweaveThemeSync(on ? 'dark' : 'light'); } catch (e) {}
    fetch('/api/settings', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ dark_mode: on }) })
      .catch(function () {});
    document.dispatchEvent(new CustomEvent('qv:dark-mode', { detail: on }));
    return on;
  };

  // Sidebar: a toggle on wide screens, a drawer with a scrim on phones.
  window.toggleSidebar = function () {
    var sb = document.getElementById('sidebar');
    if (!sb || document.body.dataset.view === 'chat') return;
    if (window.qvIsPhoneLayout()) {
      // Closed is the phone default (the style sheet hides a sidebar that is not a drawer),
      // so closing leaves no "hidden" behind for a later wide layout.
      var open = sb.classList.contains('qv-drawer-open');
      sb.classList.toggle('qv-drawer-open', !open);
      if (!open) sb.classList.remove('hidden');
      document.getElementById('mobile-scrim').classList.toggle('hidden', open);
    } else {
      sb.classList.toggle('hidden');
    }
  };
  window.closeMobileDrawer = function () {
    var sb = document.getElementById('sidebar');
    if (sb) sb.classList.remove('qv-drawer-open');
    var s = document.getElementById('mobile-scrim');
    if (s) s.classList.add('hidden');
  };
  (function () {
    var sb = document.getElementById('sidebar');
    // Any tap inside an open drawer closes it; the tapped link or button still acts.
    if (sb) sb.addEventListener('click', function () {
      if (sb.classList.contains('qv-drawer-open')) window.closeMobileDrawer();
    });
    // A drawer left open when the window grows would float over the wide layout.
    window.addEventListener('resize', function () {
      if (sb && sb.classList.contains('qv-drawer-open') && !window.qvIsPhoneLayout()) window.closeMobileDrawer();
    });
  })();

  window.qvSignOut = function () {
    fetch('/api/auth/logout', { method: 'POST' }).catch(function () {}).then(function () { window.location.href = '/login'; });
  };
  window.qvSwitchDelegated = function (target) {
    fetch('/api/delegates/switch', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ target_email: target }) })
      .then(function (r) { if (!r.ok) throw new Error(); window.location.href = '/mailbox/' + encodeURIComponent(target) + '/inbox'; })
      .catch(function () { alert('Failed to switch to delegated mailbox'); });
  };
}
