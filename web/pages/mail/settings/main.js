// The settings page's script (js/settings.js): each control saves itself with one POST to
// /api/settings. Runs on every load of the page's content, full page or fragment.
import { el } from '../../shared/dom.js';
import { request } from '../../shared/request.js';
import { normaliseTypes, storedScope } from './state.js';

// A POST of the page: the answer, or an error with the server's text (fallback when it has
// none); a 401 is a refusal like any other.
function post(url, body, fallback) {
  return request('POST', url, body, undefined, { signedOut: false, notJSON: function () { return {}; } }).catch(function (e) {
    if (!e.status) throw e;
    throw new Error((e.data && e.data.error) || fallback);
  });
}
function save(body) {
  return post('/api/settings', body, 'Failed to save').then(function (d) {
    if (!d.success) throw new Error(d.error || 'Failed to save');
    return d;
  });
}

function start(page) {
  function flashSaved(text) {
    var el = document.getElementById('settings-saved');
    if (!el) return;
    el.textContent = text || 'Saved';
    el.style.opacity = '1';
    clearTimeout(el.__t);
    el.__t = setTimeout(function () { el.style.opacity = '0'; }, 1500);
  }
  function report(p) {
    return p.then(function () { flashSaved('Saved'); }, function (e) {
      if (window.showToast) window.showToast(e.message || 'Failed to save', 'error');
    });
  }

  // Tabs switch sections in place: no page load.
  var tabs = page.querySelectorAll('[data-settings-tab]');
  function showTab(name) {
    var found = false;
    tabs.forEach(function (t) { var on = t.dataset.settingsTab === name; t.classList.toggle('qv-current', on); found = found || on; });
    if (!found) return;
    page.querySelectorAll('.qv-settings-section').forEach(function (s) { s.classList.toggle('hidden', s.id !== name); });
    if (name === 'api-keys') loadKeys();
  }
  tabs.forEach(function (t) {
    t.addEventListener('click', function (e) {
      e.preventDefault();
      showTab(t.dataset.settingsTab);
      history.replaceState(history.state, '', '#' + t.dataset.settingsTab);
    });
  });
  if (tabs.length && window.location.hash) showTab(window.location.hash.slice(1));

  // Switches.
  page.querySelectorAll('input[type=checkbox][data-setting]').forEach(function (box) {
    box.addEventListener('change', function () {
      var key = box.dataset.setting;
      if (key === 'dark_mode') {
        var on = document.documentElement.classList.contains('dark');
        if (on !== box.checked && window.toggleDarkMode) { window.toggleDarkMode(); flashSaved('Saved'); return; }
        try { localStorage.setItem('quorvane-dark-mode', box.checked ? 'true' : 'false'); } catch (e) {}
        document.documentElement.classList.toggle('dark', box.checked);
        return report(save({ dark_mode: box.checked }));
      }
      if (key === 'notifications_enabled' && box.checked) {
        var note = document.getElementById('settings-notify-message');
        return askPermission().then(function (granted) {
          if (note) note.classList.toggle('hidden', granted);
          if (!granted) box.checked = false;
          window.__quorvaneNotifications = granted;
          return report(save({ notifications_enabled: granted }));
        });
      }
      var body = {};
      body[key] = box.checked;
      if (key === 'notifications_enabled') window.__quorvaneNotifications = false;
      report(save(body));
    });
  });
  // The dark-mode switch follows the top bar's toggle.
  document.addEventListener('qv:dark-mode', function (e) {
    var box = document.getElementById('settings-dark-mode');
    if (box) box.checked = !!e.detail;
  });
  var darkBox = document.getElementById('settings-dark-mode');
  if (darkBox) darkBox.checked = document.documentElement.classList.contains('dark');

  function askPermission() {
    if (window.qvAndroid && typeof window.qvAndroid.requestNotificationPermission === 'function') {
      return Promise.resolve(window.qvAndroid.requestNotificationPermission()).then(Boolean, function () { return false; });
    }
    if (typeof window.qvDesktopRequestNotifications === 'function') {
      return window.qvDesktopRequestNotifications();
    }
    if (!('Notification' in window)) return Promise.resolve(false);
    if (Notification.permission === 'granted') return Promise.resolve(true);
    return Promise.resolve(Notification.requestPermission()).then(function (p) { return p === 'granted'; }, function () { return false; });
  }

  // Chat.
  var sound = document.getElementById('settings-chat-sound');
  function play(name) {
    if (!name || name === 'off') return;
    try { var a = new Audio('/static/sounds/' + name + '.wav'); var p = a.play(); if (p && p.catch) p.catch(function () {}); } catch (e) {}
  }
  if (sound) {
    sound.addEventListener('change', function () {
      window.__quorvaneChatSound = sound.value;
      play(sound.value);
      report(save({ chat_sound: sound.value }));
    });
    var preview = document.getElementById('settings-sound-preview');
    if (preview) preview.addEventListener('click', function () { play(sound.value); });
  }
  var scope = document.getElementById('settings-notify-scope');
  if (scope) {
    try {
      var local = storedScope(localStorage.getItem('qvChatNotifyScope:' + page.dataset.email));
      if (local) scope.value = local;
    } catch (e) {}
    scope.addEventListener('change', function () {
      var token = window.__qvPushToken || (window.qvAndroid && window.qvAndroid.pushToken && window.qvAndroid.pushToken());
      if (token) {
        // This device's push registration holds the scope.
        report(request('POST', '/api/push/scope', { device_token: token, chat_notify_scope: scope.value }, undefined, { signedOut: false })
          .then(function () {}, function (e) {
            if (!e.status) throw e;
            throw new Error('Failed to save');
          }));
        return;
      }
      try { localStorage.setItem('qvChatNotifyScope:' + page.dataset.email, scope.value); } catch (e) {}
      window.__quorvaneChatNotifyScope = scope.value;
      report(save({ chat_notify_scope: scope.value }));
    });
  }
  var typesSave = document.getElementById('settings-upload-save');
  if (typesSave) typesSave.addEventListener('click', function () {
    var input = document.getElementById('settings-upload-types');
    input.value = normaliseTypes(input.value);
    report(save({ chat_upload_types: input.value }));
  });

  // Signature: the stored HTML goes through a strict allow-list before it enters the editor.
  var editor = document.getElementById('signature-editor');
  var source = document.getElementById('signature-source');
  var previewBox = document.getElementById('signature-preview');
  var allowed = { B: 1, STRONG: 1, I: 1, EM: 1, U: 1, A: 1, BR: 1, P: 1, DIV: 1, SPAN: 1 };
  function clean(html) {
    var doc = new DOMParser().parseFromString('<body>' + html + '</body>', 'text/html');
    (function walk(node) {
      Array.prototype.slice.call(node.childNodes).forEach(function (c) {
        if (c.nodeType === 1) {
          if (!allowed[c.tagName]) {
            if (/^(SCRIPT|STYLE|IFRAME|OBJECT|EMBED)$/.test(c.tagName)) { c.remove(); return; }
            walk(c);
            while (c.firstChild) c.parentNode.insertBefore(c.firstChild, c);
            c.remove();
            return;
          }
          Array.prototype.slice.call(c.attributes).forEach(function (a) {
            var keep = c.tagName === 'A' && a.name === 'href' && /^(https?:|mailto:)/i.test(a.value.trim());
            if (!keep) c.removeAttribute(a.name);
          });
          walk(c);
        } else if (c.nodeType !== 3) {
          c.remove();
        }
      });
    })(doc.body);
    return doc.body.innerHTML;
  }
  function syncPreview() { if (previewBox && editor) previewBox.innerHTML = clean(editor.innerHTML); }
  if (editor && source) {
    editor.innerHTML = clean(source.value);
    syncPreview();
    editor.addEventListener('input', syncPreview);
    page.querySelectorAll('[data-cmd]').forEach(function (b) {
      b.addEventListener('click', function () {
        editor.focus();
        if (b.dataset.cmd === 'createLink') {
          var url = prompt('Link address');
          if (url && /^(https?:|mailto:)/i.test(url.trim())) document.execCommand('createLink', false, url.trim());
        } else {
          document.execCommand(b.dataset.cmd, false, null);
        }
        syncPreview();
      });
    });
    document.getElementById('signature-source-toggle').addEventListener('click', function () {
      var showSource = source.classList.contains('hidden');
      if (showSource) source.value = editor.innerHTML; else editor.innerHTML = clean(source.value);
      source.classList.toggle('hidden', !showSource);
      editor.classList.toggle('hidden', showSource);
      syncPreview();
    });
    document.getElementById('signature-save').addEventListener('click', function () {
      var html = source.classList.contains('hidden') ? editor.innerHTML : clean(source.value);
      var status = document.getElementById('signature-status');
      save({ signature: html }).then(function () {
        status.textContent = 'Signature saved';
        status.className = 'text-sm text-green-700';
      }, function (e) {
        status.textContent = e.message || 'Failed to save';
        status.className = 'text-sm text-red-600';
      });
    });
  }

  // API keys.
  var keysLoaded = false;
  function loadKeys() {
    var list = document.getElementById('api-key-list');
    if (!list) return;
    fetch('/api/api-keys/list', { cache: 'no-store' }).then(function (r) { return r.json(); }).then(function (d) {
      keysLoaded = true;
      list.innerHTML = '';
      var keys = (d && d.api_keys) || [];
      var live = keys.filter(function (k) { return !k.is_revoked; });
      if (!live.length) {
        list.appendChild(el('li', 'py-3 text-gray-500', 'No API keys yet.'));
        return;
      }
      live.forEach(function (k) {
        var li = el('li', 'flex items-center gap-3 py-3');
        var name = el('span', 'flex-1 font-medium', k.name);
        var prefix = el('code', 'text-xs text-gray-500', k.key_prefix + '…');
        var revoke = el('button', 'text-sm text-red-600 hover:underline', 'Revoke');
        revoke.type = 'button';
        revoke.onclick = function () {
          window.showConfirmModal('Revoke the key "' + k.name + '"?', function () {
            fetch('/api/api-keys/revoke?id=' + encodeURIComponent(k.id), { method: 'POST' }).then(loadKeys);
          });
        };
        li.appendChild(name); li.appendChild(prefix); li.appendChild(revoke);
        list.appendChild(li);
      });
    }).catch(function () {});
  }
  var gen = document.getElementById('api-key-generate');
  if (gen) gen.addEventListener('click', function () {
    var name = document.getElementById('api-key-name').value.trim();
    if (!name) return;
    fetch('/api/api-keys/generate', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: name }) })
      .then(function (r) { return r.json().then(function (d) { if (!r.ok) throw new Error(d.error || 'Failed to generate'); return d; }); })
      .then(function (d) {
        document.getElementById('api-key-new-value').textContent = d.key;
        document.getElementById('api-key-new').classList.remove('hidden');
        document.getElementById('api-key-name').value = '';
        loadKeys();
      })
      .catch(function (e) { if (window.showToast) window.showToast(e.message, 'error'); });
  });
  if (!keysLoaded && document.getElementById('api-keys') && !document.getElementById('api-keys').classList.contains('hidden')) loadKeys();

  var mailto = document.getElementById('mailto-register');
  if (mailto) mailto.addEventListener('click', function () {
    try {
      navigator.registerProtocolHandler('mailto', window.location.origin + '/compose?mailto=%s');
      flashSaved('Registered');
    } catch (e) {
      if (window.showToast) window.showToast('This browser cannot register mailto links', 'error');
    }
  });
}

var page = document.getElementById('settings-page');
if (page && !page.dataset.bound) {
  page.dataset.bound = '1';
  start(page);
}
