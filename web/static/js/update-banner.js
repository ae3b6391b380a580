// The suite's update banner: shows what the shell's UpdateService reports ("qv:update:state")
// in a small box at the bottom right, with the buttons to install, open the download page or
// be reminded later; a staged installer ends it with where the file is. Runs only in the
// desktop (QV_DESKTOP) and only when the shell's page object is there when the document has
// loaded; text only, never markup from the state.
(function () {
  'use strict';
  if (window.QV_DESKTOP !== true || window.__qvUpdateBanner) return;
  window.__qvUpdateBanner = true;

  // The maker's download page (a setting of the build, written here when the script is served).
  var DOWNLOAD_PAGE = 'https://downloads.quorvane.example/quorvane/downloads/';

  function unwrap(arg) {
    var v = arg;
    if (v && typeof v === 'object' && !Array.isArray(v) && 'data' in v) v = v.data;
    if (Array.isArray(v) && v.length === 1) v = v[0];
    if (typeof v === 'string') { try { v = JSON.parse(v); } catch (e) { return null; } }
    return v && typeof v === 'object' && typeof v.status === 'string' ? v : null;
  }

  function call(rt, name) {
    // No argument at all: an explicit empty one would reach the service as a null argument.
    return Promise.resolve().then(function () { return rt.call(name); }).catch(function (e) {
      console.error('[qv-update] ' + name + ' failed:', e);
    });
  }

  var box = null;
  function remove() {
    if (box && box.parentNode) box.parentNode.removeChild(box);
    box = null;
  }
  function element(tag, id, css) {
    var el = document.createElement(tag);
    if (id) el.id = id;
    if (css) el.style.cssText = css;
    return el;
  }
  function ensureBox() {
    if (box) return box;
    box = element('div', 'qv-update-banner',
      'position:fixed;right:16px;bottom:16px;z-index:32767;max-width:340px;box-sizing:border-box;' +
      'background:#111827;color:#f9fafb;border:1px solid #374151;border-radius:10px;padding:14px 16px;' +
      'font:14px/1.4 system-ui,-apple-system,"Segoe UI",sans-serif;box-shadow:0 10px 25px rgba(0,0,0,.35)');
    box.setAttribute('role', 'status');
    box.appendChild(element('div', 'qv-update-title', 'font-weight:600;margin-bottom:4px'));
    box.appendChild(element('div', 'qv-update-body', 'color:#d1d5db;margin-bottom:10px;word-break:break-word'));
    box.appendChild(element('div', 'qv-update-actions', 'display:flex;gap:8px;flex-wrap:wrap'));
    document.body.appendChild(box);
    return box;
  }
  function button(label, primary, onClick) {
    var b = element('button', '', primary
      ? 'background:#2563eb;color:#fff;border:1px solid #2563eb;border-radius:6px;padding:5px 12px;font:inherit;cursor:pointer'
      : 'background:transparent;color:#f9fafb;border:1px solid #6b7280;border-radius:6px;padding:5px 12px;font:inherit;cursor:pointer');
    b.type = 'button';
    b.textContent = label;
    b.addEventListener('click', onClick);
    return b;
  }

  function render(rt, state) {
    if (!state || state.status === 'idle' || state.status === 'error') return remove();
    var version = String(state.version || '');
    var title, body, buttons = [];
    var install = function () { call(rt, 'main.UpdateService.InstallUpdate'); };
    var later = function () { call(rt, 'main.UpdateService.SkipVersion'); remove(); };
    switch (state.status) {
      case 'available':
        title = 'Quorvane Suite update available';
        if (state.installable === false) {
          body = 'Version ' + version + ' is available. Download it from ' + DOWNLOAD_PAGE + '.';
          buttons = [button('Download page', true, function () { rt.openURL(DOWNLOAD_PAGE); }), button('Remind me later', false, later)];
        } else {
          body = 'Version ' + version + ' is ready to install.';
          buttons = [button('Install update', true, install), button('Remind me later', false, later)];
        }
        break;
      case 'downloading':
        title = 'Downloading update\u2026';
        body = (Number(state.progress) || 0) + '%';
        buttons = [button('Hide', false, remove)];
        break;
      case 'staged':
        // No automatic install on this platform: where the verified installer is, and the page.
        title = 'Update downloaded';
        body = 'Version ' + version + ' is saved in ' + String(state.file || 'the suite folder') +
          '. Install it from there, or download it from ' + DOWNLOAD_PAGE + '.';
        buttons = [button('Download page', true, function () { rt.openURL(DOWNLOAD_PAGE); }), button('Hide', false, remove)];
        break;
      case 'installing':
        title = 'Installing - apps will restart';
        body = 'This may take a minute.';
        break;
      case 'ready':
        title = 'Update downloaded';
        body = 'Version ' + version + ' installs on next restart.';
        buttons = [button('Install update', true, install), button('Remind me later', false, later)];
        break;
      default:
        return remove();
    }
    ensureBox();
    document.getElementById('qv-update-title').textContent = title;
    document.getElementById('qv-update-body').textContent = body;
    var actions = document.getElementById('qv-update-actions');
    while (actions.firstChild) actions.removeChild(actions.firstChild);
    buttons.forEach(function (b) { actions.appendChild(b); });
    actions.style.display = buttons.length ? 'flex' : 'none';
  }

  function start() {
    var rt = window.__qvRuntime;
    if (!rt || typeof rt.on !== 'function' || typeof rt.call !== 'function') return;  // no shell: no banner
    rt.on('qv:update:state', function (arg) { render(rt, unwrap(arg)); });
    call(rt, 'main.UpdateService.Status').then(function (answer) { render(rt, unwrap(answer)); });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})();
