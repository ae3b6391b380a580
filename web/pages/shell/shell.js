// The shell's page script: fragment navigation of the main region, badges, live events,
// dark mode, modals, toasts and keyboard shortcuts. Area scripts add their own behaviour.
import { toast } from '../shared/dom.js';

(function () {
  'use strict';

  var origin = window.location.origin;
  if (window.htmx) htmx.config.timeout = 8000;

  // Same-origin requests carry X-QV-App so the session is promoted to the application class.
  if (!window.__qvAppFetch) {
    window.__qvAppFetch = true;
    var baseFetch = window.fetch;
    window.fetch = function (input, init) {
      try {
        var url = typeof input === 'string' ? input : (input && input.url) || '';
        if (url.charAt(0) === '/' && url.charAt(1) !== '/' || url.indexOf(origin) === 0) {
          init = Object.assign({}, init || {});
          var h = new Headers(init.headers || (typeof input !== 'string' && input.headers) || {});
          if (!h.has('X-QV-App')) h.set('X-QV-App', 'client');
          init.headers = h;
        }
      } catch (e) { /* the call goes on unchanged */ }
      return baseFetch.call(this, input, init);
    };
  }
  document.addEventListener('htmx:configRequest', function (e) {
    e.detail.headers['X-QV-App'] = 'client';
  });

  function getCurrentAccountEmail() {
    var parts = window.location.pathname.split('/');
    if (parts[1] === 'mailbox' && parts[2]) return decodeURIComponent(parts[2]);
    return window.__quorvaneEmail || '';
  }
  window.getCurrentAccountEmail = getCurrentAccountEmail;
  window.getCurrentMailbox = function () {
    var parts = window.location.pathname.split('/');
    return parts[1] === 'mailbox' ? (parts[3] || 'inbox') : '';
  };
  window.accountParam = function () { return 'email=' + encodeURIComponent(getCurrentAccountEmail()); };
  function scoped(path) { return path + (path.indexOf('?') < 0 ? '?' : '&') + window.accountParam(); }

  function authExpiredRedirect() { window.location.href = '/login'; }
  window.authExpiredRedirect = authExpiredRedirect;

  // Toasts stay 3 s, then fade for 0.3 s.
  window.showToast = function (message, kind) { toast(message, kind); };

  function openModal(id) { var m = document.getElementById(id); if (m) m.classList.remove('hidden'); }
  function closeModal(id) { var m = document.getElementById(id); if (m) m.classList.add('hidden'); }
  function modalOpen(id) { var m = document.getElementById(id); return m && !m.classList.contains('hidden'); }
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

  // Badges: nothing below 1, the number up to 99, "99+" above.
  function badgeText(n) { return n > 99 ? '99+' : String(n); }
  function setBadge(kind, n) {
    n = Number(n) || 0;
    document.querySelectorAll('[data-badge="' + kind + '"]').forEach(function (b) {
      b.textContent = badgeText(n);
      b.hidden = n < 1;
    });
  }
  window.qvSetBadge = setBadge;
  window.qvBadgeText = badgeText;
  function badgeValue(kind) {
    var b = document.querySelector('[data-badge="' + kind + '"]');
    if (!b || b.hidden) return 0;
    return b.textContent === '99+' ? 100 : Number(b.textContent) || 0;
  }

  function getJSON(url) {
    return fetch(url, { cache: 'no-store', credentials: 'same-origin' }).then(function (r) {
      if (r.status === 401) { authExpiredRedirect(); throw new Error('unauthorized'); }
      if (!r.ok) throw new Error('status ' + r.status);
      return r.json();
    });
  }

  function refreshBadges() {
    getJSON(scoped('/api/counts')).then(function (c) {
      if (c && 'mail_unread' in c) setBadge('mail', c.mail_unread);
      if (c && 'cal_today' in c) setBadge('cal', c.cal_today);
    }).catch(function () {});
    getJSON('/api/counts').then(function (c) {
      if (c && 'chat_unread' in c) setBadge('chat', c.chat_unread);
    }).catch(function () {});
  }
  window.qvRefreshBadges = refreshBadges;

  function setCounter(id, n) {
    var el = document.getElementById(id);
    if (!el) return;
    el.textContent = String(n || 0);
    el.hidden = !(n >= 1);
  }

  var sidebarTimer = null;
  window.refreshLabelCounts = function () {
    clearTimeout(sidebarTimer);
    sidebarTimer = setTimeout(function () {
      var nav = document.getElementById('label-tree-nav');
      if (nav && window.htmx) {
        var cur = window.getCurrentMailbox();
        htmx.ajax('GET', scoped('/api/sidebar/tree?current=' + encodeURIComponent(cur)), { target: nav, swap: 'innerHTML' })
          .catch(function () {});
      }
      getJSON(scoped('/api/labels')).then(function (d) { if (d && d.labels) window.__quorvaneLabels = d.labels; }).catch(function () {});
      getJSON(scoped('/api/labels/counts')).then(function (d) {
        setCounter('shortcut-unread-count', d.total_unread);
        setCounter('shortcut-read-count', d.total_read);
      }).catch(function () {});
      // The switcher's badges follow the sidebar: opening a message marks it read without an event.
      refreshBadges();
    }, 300);
  };

  // Fragment navigation of the main region, with a liveness probe and a 1 s watchdog that
  // falls back to a whole-page load when neither answers.
  var navWatchdog = null, navProbe = null;
  function fullNavigate(url) { window.location.href = url; }
  function afterSwap(url) {
    var q = '';
    try { q = new URL(url, origin).searchParams.get('q') || ''; } catch (e) {}
    var input = document.getElementById('search-input');
    if (input) { input.value = q; updateSearchButtons(); }
    if (window.applyListSelection) try { window.applyListSelection(); } catch (e) {}
    if (document.getElementById('label-tree-nav')) window.refreshLabelCounts();
  }
  function loadMain(url, push) {
    var target = document.getElementById('main-content');
    return htmx.ajax('GET', url, { target: target, swap: 'innerHTML', headers: { 'HX-Request': 'true' } }).then(function () {
      if (push) history.pushState({ qv: true }, '', url);
      afterSwap(url);
    });
  }
  window.htmxNavigate = function (url) {
    if (!window.htmx) return fullNavigate(url);
    var settled = false, probed = false;
    if (navProbe) try { navProbe.abort(); } catch (e) {}
    clearTimeout(navWatchdog);
    var ctrl = window.AbortController ? new AbortController() : null;
    navProbe = ctrl;
    fetch('/api/auth/check', { cache: 'no-store', signal: ctrl ? ctrl.signal : undefined })
      .then(function () { probed = true; }).catch(function () {});
    navWatchdog = setTimeout(function () {
      if (settled || probed) return;
      if (ctrl) try { ctrl.abort(); } catch (e) {}
      try { sessionStorage.setItem('qv-nav-watchdog', String(Date.now())); } catch (e) {}
      fullNavigate(url);
    }, 1000);
    loadMain(url, true).then(function () { settled = true; }, function () { settled = true; fullNavigate(url); });
  };
  window.htmxRefresh = function () {
    if (!window.htmx) return window.location.reload();
    loadMain(window.location.pathname + window.location.search, false).catch(function () { window.location.reload(); });
  };
  window.addEventListener('popstate', function () {
    if (!window.htmx) return;
    loadMain(window.location.pathname + window.location.search, false).catch(function () { window.location.reload(); });
  });
  // Links inside the main region marked data-qv-nav load as fragments.
  document.addEventListener('click', function (e) {
    var a = e.target.closest('a[data-qv-nav]');
    if (!a || e.ctrlKey || e.metaKey || e.shiftKey || e.button !== 0) return;
    e.preventDefault();
    window.htmxNavigate(a.getAttribute('href'));
  });
  document.body.addEventListener('htmx:responseError', function (e) {
    if (e.detail && e.detail.xhr && e.detail.xhr.status === 401) authExpiredRedirect();
  });

  // Search.
  function updateSearchButtons() {
    var input = document.getElementById('search-input');
    var clear = document.getElementById('search-clear-btn');
    if (input && clear) clear.classList.toggle('hidden', !input.value);
  }
  window.doSearch = function () {
    var input = document.getElementById('search-input');
    var q = input ? input.value.trim() : '';
    var view = document.body.dataset.view;
    if (view === 'calendar') { if (window.calSearch) window.calSearch(q); return; }
    if (view === 'chat') { if (window.chatSearch) window.chatSearch(q); return; }
    if (view === 'notes') { window.location.href = '/notes' + (q ? '?q=' + encodeURIComponent(q) : ''); return; }
    if (view === 'contacts') { window.htmxNavigate('/contacts' + (q ? '?q=' + encodeURIComponent(q) : '')); return; }
    var path = window.location.pathname;
    if (path.indexOf('/mailbox/') !== 0) path = '/mailbox/' + encodeURIComponent(window.__quorvaneEmail) + '/inbox';
    // A search shows a list: from an open message, the list of its label (the id is dropped).
    path = path.split('/').slice(0, 4).join('/');
    var params = new URLSearchParams();
    if (q) params.set('q', q);
    var sort = new URLSearchParams(window.location.search).get('sort');
    if (sort) params.set('sort', sort);
    var s = params.toString();
    window.htmxNavigate(path + (s ? '?' + s : ''));
  };
  window.clearSearch = function () {
    var input = document.getElementById('search-input');
    if (input) input.value = '';
    updateSearchButtons();
    window.doSearch();
  };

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

  // Labels.
  var swatches = ['#ef4444', '#f97316', '#eab308', '#22c55e', '#06b6d4', '#3b82f6', '#8b5cf6', '#ec4899', '#6b7280'];
  function renderSwatches(box, current, onPick, colours) {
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
  window.openLabelModal = function (id, name, color, parentId) {
    document.getElementById('label-modal-title').textContent = id ? 'Edit label' : 'Create label';
    document.getElementById('label-modal-id').value = id || '';
    document.getElementById('label-modal-name').value = name || '';
    var colourInput = document.getElementById('label-modal-color');
    colourInput.value = color || '#6b7280';
    var parent = document.getElementById('label-modal-parent');
    parent.innerHTML = '<option value="">No parent</option>';
    (window.__quorvaneLabels || []).forEach(function (l) {
      if (id && l.id === id) return;
      var o = document.createElement('option');
      o.value = l.id; o.textContent = l.name;
      if (parentId && l.id === parentId) o.selected = true;
      parent.appendChild(o);
    });
    renderSwatches(document.getElementById('label-modal-swatches'), colourInput.value, function (c) { colourInput.value = c; }, swatches);
    openModal('label-modal');
  };
  window.closeLabelModal = function () { closeModal('label-modal'); };
  window.qvSaveLabel = function () {
    var id = Number(document.getElementById('label-modal-id').value) || 0;
    var p = document.getElementById('label-modal-parent').value;
    var body = { name: document.getElementById('label-modal-name').value.trim(), color: document.getElementById('label-modal-color').value, parent_id: p ? Number(p) : null };
    if (id) body.id = id;
    fetch(id ? '/api/labels/update' : '/api/labels/create', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
      .then(function (r) { if (!r.ok) throw new Error(); window.location.reload(); })
      .catch(function () { alert('Failed to save label'); });
  };
  window.deleteLabel = function (id, name) {
    if (!confirm('Delete label "' + name + '"? Messages will not be deleted.')) return;
    fetch('/api/labels/delete?id=' + encodeURIComponent(id), { method: 'POST' })
      .then(function (r) { return r.json().catch(function () { return {}; }).then(function (d) { if (!r.ok) throw new Error(d.error || 'Failed to delete label'); }); })
      .then(function () { window.location.reload(); })
      .catch(function (e) { alert(e.message || 'Failed to delete label'); });
  };
  window.toggleLabelExpand = function (id) {
    var box = document.querySelector('.qv-label-children[data-parent-id="' + id + '"]');
    if (!box) return;
    var c = window.qvCollapsedLabels();
    var hide = !box.classList.contains('hidden');
    box.classList.toggle('hidden', hide);
    c[id] = hide;
    try { localStorage.setItem('collapsedLabels', JSON.stringify(c)); } catch (e) {}
  };
  window.toggleEditLabels = function () {
    var panel = document.getElementById('edit-labels-panel');
    if (!panel) return;
    if (!panel.classList.contains('hidden')) return closeModal('edit-labels-panel');
    var list = document.getElementById('edit-labels-list');
    var users = (window.__quorvaneLabels || []).filter(function (l) { return !l.is_system; });
    list.innerHTML = users.length ? '' : '<p class="text-sm text-gray-500">No user labels yet. Click the + button in the sidebar to create one.</p>';
    users.forEach(function (l) {
      var row = document.createElement('div');
      row.className = 'flex items-center gap-2';
      row.innerHTML = '<span class="h-3 w-3 rounded-full"></span><span class="flex-1 truncate text-sm"></span>';
      row.firstChild.style.backgroundColor = l.color || '#6b7280';
      row.children[1].textContent = l.name;
      var del = document.createElement('button');
      del.type = 'button'; del.className = 'text-sm text-red-600 hover:underline'; del.textContent = 'Delete';
      del.onclick = function () { window.deleteLabel(l.id, l.name); };
      row.appendChild(del);
      list.appendChild(row);
    });
    openModal('edit-labels-panel');
  };

  // Contacts.
  window.openAddContact = function () {
    document.getElementById('contact-modal-title').textContent = 'Add Contact';
    ['contact-modal-id', 'contact-name', 'contact-email', 'contact-company', 'contact-phone', 'contact-notes'].forEach(function (id) { document.getElementById(id).value = ''; });
    openModal('contact-modal');
  };
  window.editContact = function (id, name, email, company, phone, notes) {
    document.getElementById('contact-modal-title').textContent = 'Edit Contact';
    document.getElementById('contact-modal-id').value = id;
    document.getElementById('contact-name').value = name || '';
    document.getElementById('contact-email').value = email || '';
    document.getElementById('contact-company').value = company || '';
    document.getElementById('contact-phone').value = phone || '';
    // The row carries its notes, so saving keeps them.
    document.getElementById('contact-notes').value = notes || '';
    openModal('contact-modal');
  };
  window.qvSaveContact = function () {
    var id = Number(document.getElementById('contact-modal-id').value) || 0;
    var body = {
      contact_name: document.getElementById('contact-name').value.trim(),
      contact_email: document.getElementById('contact-email').value.trim(),
      company: document.getElementById('contact-company').value.trim(),
      phone: document.getElementById('contact-phone').value.trim(),
      notes: document.getElementById('contact-notes').value.trim()
    };
    if (id) body.id = id;
    fetch(id ? '/api/contacts/update' : '/api/contacts/create', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
      .then(function (r) { return r.json().catch(function () { return {}; }).then(function (d) { if (!r.ok) throw new Error(d.error || ''); }); })
      .then(function () { closeModal('contact-modal'); window.htmxRefresh(); })
      .catch(function (e) {
        if (id) alert(e.message || 'Failed to update contact');
        else window.showToast(e.message || 'Failed to add contact', 'error');
      });
  };
  window.deleteContact = function (id) {
    window.showConfirmModal('Delete this contact?', function () {
      fetch('/api/contacts/delete?id=' + encodeURIComponent(id), { method: 'POST' })
        .then(function (r) { if (!r.ok) throw new Error(); window.htmxRefresh(); })
        .catch(function () { alert('Failed to delete contact'); });
    });
  };
  var contactSwatches = ['#6366f1', '#ef4444', '#f97316', '#eab308', '#22c55e', '#06b6d4', '#ec4899'];
  var contactLabelColour = '#6366f1';
  window.openContactLabelModal = function () {
    document.getElementById('contact-label-name').value = '';
    contactLabelColour = '#6366f1';
    renderSwatches(document.getElementById('contact-label-swatches'), contactLabelColour, function (c) { contactLabelColour = c; }, contactSwatches);
    openModal('contact-label-modal');
  };
  window.qvSaveContactLabel = function () {
    fetch('/api/contacts/labels/create', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: document.getElementById('contact-label-name').value.trim(), color: contactLabelColour }) })
      .then(function (r) { return r.json().catch(function () { return {}; }).then(function (d) { if (!r.ok) throw new Error(d.error || ''); }); })
      .then(function () { closeModal('contact-label-modal'); window.htmxRefresh(); })
      .catch(function (e) { window.showToast(e.message || 'Failed to create label', 'error'); });
  };
  window.toggleContactLabel = function (contactId, labelId, on) {
    fetch(on ? '/api/contacts/labels/add' : '/api/contacts/labels/remove', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ contact_id: contactId, label_id: labelId }) })
      .then(function (r) { if (!r.ok) throw new Error(); window.htmxRefresh(); })
      .catch(function () { alert(on ? 'Failed to update label' : 'Failed to remove label'); });
  };
  window.toggleContactLabelDropdown = function (id) { window.qvToggleMenu(id); };

  // Compose: a second native window when the desktop bridge offers one, else this page.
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

  // Live events from the desktop bridge.
  function setIndicator(on) {
    var el = document.getElementById('idle-indicator');
    if (!el) return;
    el.classList.toggle('bg-green-500', on);
    el.classList.toggle('bg-gray-400', !on);
    el.title = on ? 'Real-time sync: Connected' : 'Real-time sync: Disconnected';
  }
  var sounds = {};
  function playChatSound() {
    var name = window.__quorvaneChatSound;
    if (!name || name === 'off') return;
    try {
      var a = sounds[name] || (sounds[name] = new Audio('/static/sounds/' + name + '.wav'));
      a.currentTime = 0;
      var p = a.play();
      if (p && p.catch) p.catch(function () {});
    } catch (e) {}
  }
  function viewingConversation(id) {
    try {
      var v = JSON.parse(localStorage.getItem('qvChatViewing') || 'null');
      return v && v.c === id && Date.now() - v.t < 25000;
    } catch (e) { return false; }
  }
  // The chat viewing stamp: while this tab is visible, the chat page states which conversation
  // is on screen; a page showing none (chat without an open conversation, or any other page)
  // removes only a stamp this tab wrote, so that a chat tab open beside it keeps its own. A
  // hidden tab writes nothing and its stamp ages out.
  var stampTab = Math.random().toString(36).slice(2);
  window.qvWriteChatStamp = function () {
    if (document.visibilityState !== 'visible') return;
    try {
      var open = document.body.dataset.view === 'chat' ? Number(window.__qvChatOpenConversation) || 0 : 0;
      if (open) {
        localStorage.setItem('qvChatViewing', JSON.stringify({ c: open, t: Date.now(), w: stampTab }));
        sessionStorage.setItem('qvChatStampTab', stampTab);
      } else {
        var v = JSON.parse(localStorage.getItem('qvChatViewing') || 'null');
        if (v && v.w && v.w === sessionStorage.getItem('qvChatStampTab')) localStorage.removeItem('qvChatViewing');
      }
    } catch (e) {}
  };
  setInterval(window.qvWriteChatStamp, 10000);
  document.addEventListener('visibilitychange', window.qvWriteChatStamp);
  // A browser notification for a chat message (the desktop window shows native ones).
  function chatNotification(payload) {
    if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv) return;
    if (typeof window.Notification !== 'function' || window.Notification.permission !== 'granted') return;
    var m = payload.message || {};
    var title = payload.kind === 'dm' ? String(payload.sender_name || '') : String(payload.sender_name || '') + ' · #' + String(payload.conv_name || '');
    try {
      var n = new window.Notification(title, { body: payload.preview || '(message)', tag: 'quorvane-chat-' + payload.conversation_id });
      setTimeout(function () { n.close(); }, 6000);
      n.onclick = function () {
        window.focus();
        n.close();
        if (document.body.dataset.view === 'chat' && window.chatOpenConversation) return window.chatOpenConversation(payload.conversation_id, m.thread_root_id || 0);
        window.location.href = '/chat?conv=' + encodeURIComponent(payload.conversation_id) + (m.thread_root_id ? '&thread=' + encodeURIComponent(m.thread_root_id) : '');
      };
    } catch (e) {}
  }
  // The account's new-mail loop on the server: started at load (the server answers repeated
  // starts idempotently), its state polled every 60 s for the indicator.
  function startSync() {
    fetch(scoped('/api/sync/start'), { method: 'POST', credentials: 'same-origin' }).then(function (r) {
      if (r.status === 401) authExpiredRedirect();
    }).catch(function () {});
  }
  function pollSyncStatus() {
    getJSON(scoped('/api/sync/status')).then(function (st) {
      setIndicator(!!(st && (st.idleRunning || (st.realtimeSync && st.realtimeSync.active))));
    }).catch(function () {});
  }
  var connectedOnce = false;
  window.qvSSEHandle = function (type, payload) {
    payload = payload || {};
    switch (type) {
      case 'connected':
        if (connectedOnce) return;
        connectedOnce = true;
        setIndicator(true);
        startSync();
        if (window.qvMailCatchUp) try { window.qvMailCatchUp(); } catch (e) {}
        return;
      case 'new_message':
        window.refreshLabelCounts();
        var labels = payload.labels || [];
        var inInbox = labels.some(function (l) { return l && l.slug === 'inbox'; });
        if (!payload.isRead && !payload.isSpam && !payload.isArchived && inInbox) setBadge('mail', badgeValue('mail') + 1);
        document.dispatchEvent(new CustomEvent('qv:new-message', { detail: payload }));
        return;
      case 'labels_changed':
        document.dispatchEvent(new CustomEvent('qv:labels-changed', { detail: payload }));
        window.refreshLabelCounts();
        refreshBadges();
        return;
      case 'sync_progress':
        window.refreshLabelCounts();
        if (window.qvMailCatchUp) window.qvMailCatchUp();
        return;
      case 'auth_expired':
        authExpiredRedirect();
        return;
      case 'imap_auth_failed':
        if (!payload.email || String(payload.email).toLowerCase() === String(window.__quorvaneSessionEmail).toLowerCase()) window.location.href = '/reauth';
        return;
      case 'calendar_event_changed':
        refreshBadges();
        if (window.calFetchEvents) { clearTimeout(window.__qvCalTimer); window.__qvCalTimer = setTimeout(window.calFetchEvents, 200); }
        return;
      default:
        if (type.indexOf('chat_') === 0) {
          if (type === 'chat_read' && 'unread' in payload) setBadge('chat', payload.unread);
          else if (type !== 'chat_typing') refreshBadges();
          if (type === 'chat_message') {
            var m = payload.message || {};
            var own = m.sender_email === window.__quorvaneEmail;
            var scopeSkip = window.__quorvaneChatNotifyScope === 'dm' && payload.kind !== 'dm';
            if (window.__quorvaneNotifications !== false && !own && !scopeSkip && !viewingConversation(payload.conversation_id)) {
              playChatSound();
              chatNotification(payload);
            }
          }
          if (window.chatSSE) try { window.chatSSE(type, payload); } catch (e) {}
        }
    }
  };
  var bridgeTries = 0;
  // Once the bridge is wired, the connected step runs once: indicator, sync start, catch-up.
  (function attachBridge() {
    if (typeof window.qvDesktopInitSSE === 'function') {
      window.qvDesktopInitSSE(window.qvSSEHandle);
      window.qvSSEHandle('connected', {});
      return;
    }
    if (++bridgeTries > 200) {
      if (window.QV_DESKTOP && window.qvDesktopExpected) console.warn('[qv-desktop] desktop SSE bridge script never loaded');
      return;
    }
    setTimeout(attachBridge, 50);
  })();

  // Keyboard shortcuts, ignored while typing or with modifiers.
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

  // Stale assets: reload once when the server's asset version moved on.
  function checkAssets() {
    fetch('/api/asset-version', { cache: 'no-store' }).then(function (r) { return r.json(); }).then(function (d) {
      var mine = document.body.dataset.assetVersion;
      if (d && d.version && mine && d.version !== mine) {
        try {
          if (sessionStorage.getItem('qv-asset-kick')) return;
          sessionStorage.setItem('qv-asset-kick', 'stale:' + mine + '->' + d.version);
        } catch (e) {}
        window.location.reload();
      }
    }).catch(function () {});
  }
  setTimeout(checkAssets, 3000);
  document.addEventListener('visibilitychange', function () { if (document.visibilityState === 'visible') checkAssets(); });

  // The account menu shows only the initials when its text does not fit.
  function fitAccountMenu() {
    var btn = document.getElementById('account-menu-btn');
    if (btn) btn.classList.toggle('qv-initials-only', window.qvIsPhoneLayout());
  }
  window.addEventListener('resize', fitAccountMenu);

  document.addEventListener('DOMContentLoaded', function () {
    var input = document.getElementById('search-input');
    if (input) {
      input.value = new URLSearchParams(window.location.search).get('q') || '';
      input.addEventListener('input', updateSearchButtons);
      updateSearchButtons();
    }
    fitAccountMenu();
    window.qvWriteChatStamp();
    refreshBadges();
    setInterval(refreshBadges, 60000);
    startSync();
    setInterval(pollSyncStatus, 60000);
  });
})();
