// The desktop bridge: the page side of the window shell's services and events. Defines the
// qvDesktop* globals the page scripts call; does nothing in a plain browser, where the page keeps
// its own behaviour. One shared core: the build joins it with one variant at the marker below
// into js/desktop-bridge.js (single-process desktop, variant desktop.js) and
// js/qv-suite-bridge.js (suite windows, variant suite.js).
(function () {
  'use strict';
  if (window.__qvBridgeInstalled) return;
  if (!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv)) return;
  window.__qvBridgeInstalled = true;

  // Waits for the shell's page object: every 50 ms, giving up after 200 tries.
  function withShell(fn, onFail) {
    var tries = 0;
    (function attempt() {
      if (window.__qvRuntime) return fn(window.__qvRuntime);
      if (++tries > 200) {
        console.error('[qv-desktop] window shell runtime never arrived');
        if (onFail) onFail();
        return;
      }
      setTimeout(attempt, 50);
    })();
  }

  function call(name, args) {
    return new Promise(function (resolve, reject) {
      withShell(function (rt) {
        rt.call.apply(rt, [name].concat(args || [])).then(resolve, function (e) {
          console.error('[qv-desktop] ' + name + ' failed:', e);
          reject(e);
        });
      }, function () { reject(new Error('no window shell')); });
    });
  }

  // A listener's argument: its data member (or the only element of a list of one).
  window.qvBridgePayload = function (arg) {
    if (arg && typeof arg === 'object' && 'data' in arg) {
      var d = arg.data;
      if (Array.isArray(d) && d.length === 1) return d[0];
      return d;
    }
    return arg;
  };

  window.qvDesktopOpenCompose = function (address) {
    call('main.WindowService.OpenCompose', [String(address)]).catch(function () { window.location.href = address; });
  };
  window.qvDesktopCloseWindow = function () { call('main.WindowService.CloseCurrent').catch(function () {}); };
  window.qvDesktopSetChatViewing = function (id) { call('main.NotifyService.SetChatViewing', [Number(id) || 0]).catch(function () {}); };
  window.qvDesktopNotifyNewMail = function (title, body, address) {
    call('main.NotifyService.NotifyNewMail', [String(title), String(body), String(address)]).catch(function () {});
  };
  window.qvDesktopRequestNotifications = function () {
    return call('main.NotifyService.RequestAuthorization').then(function (v) { return !!window.qvBridgePayload(v); }, function () { return false; });
  };
  window.qvDesktopCheckNotifications = function () {
    return call('main.NotifyService.CheckAuthorization').then(function (v) { return !!window.qvBridgePayload(v); }, function () { return null; });
  };
  // @@BRIDGE_VARIANT@@

  var mailTypes = ['new_message', 'labels_changed'];
  var dataTypes = ['sync_progress', 'calendar_event_changed'];
  var chatTypes = ['chat_message', 'chat_typing', 'chat_dm_request', 'chat_conversation', 'chat_stream_chunk', 'chat_stream_end'];
  var wired = false;
  window.qvDesktopInitSSE = function (handler) {
    if (wired || typeof handler !== 'function') return;
    wired = true;
    function parse(arg) {
      var text = window.qvBridgePayload(arg);
      if (typeof text !== 'string') return text && typeof text === 'object' ? text : null;
      try { return JSON.parse(text); } catch (e) { return null; }
    }
    function otherAccount(ev) {
      var mine = typeof window.getCurrentAccountEmail === 'function' ? String(window.getCurrentAccountEmail() || '') : '';
      var theirs = ev && ev.email ? String(ev.email) : '';
      return mine !== '' && theirs !== '' && mine.toLowerCase() !== theirs.toLowerCase();
    }
    withShell(function (rt) {
      mailTypes.concat(dataTypes).forEach(function (type) {
        rt.on('qv:sse:' + type, function (arg) {
          var ev = parse(arg);
          if (!ev) return;
          if (mailTypes.indexOf(type) >= 0 && otherAccount(ev)) return;
          if (type === 'new_message') { if (ev.data) handler(type, ev.data); return; }
          handler(type, ev.data || {});
        });
      });
      chatTypes.forEach(function (type) {
        rt.on('qv:sse:' + type, function (arg) {
          var ev = parse(arg);
          if (!ev) return;
          handler(type, ev.data || {});
        });
      });
      rt.on('qv:sse:auth_expired', function () { handler('auth_expired', {}); });
      // The window's own stream: the live indicator follows it.
      rt.on('qv:sse:connected', function () { handler('connected', {}); });
      rt.on('qv:sse:disconnected', function () { handler('disconnected', {}); });
      rt.on('qv:sse:imap_auth_failed', function (arg) {
        var ev = parse(arg);
        handler('imap_auth_failed', ev && ev.data && ev.data.email ? ev.data : {});
      });
    });
  };

  // Notification clicks: chat links replace the page, others load in place.
  withShell(function (rt) {
    rt.on('quorvane:notification-click', function (arg) {
      var link = window.qvBridgePayload(arg);
      if (typeof link !== 'string' || link === '') return;
      if (link.indexOf('/chat') === 0) window.location.replace(link);
      else if (typeof window.htmxNavigate === 'function') window.htmxNavigate(link);
    });
  });

  // Large text bodies: a POST of more than 8192 characters to an app path goes through the
  // shell's UploadService (smaller ones ride the body mirror). File bodies are the runtime's.
  var kPostThreshold = 8192;
  function isAppPath(u) {
    return typeof u === 'string' && u.charAt(0) === '/' && u.charAt(1) !== '/' && u.indexOf('://') < 0;
  }
  if (!window.__qvUploadFetchPatched) {
    var priorFetch = window.fetch;
    window.fetch = function (input, init) {
      var args = arguments, self = this;
      var isReq = typeof Request !== 'undefined' && input instanceof Request;
      var url = isReq ? null : String(input);
      var method = String((init && init.method) || (isReq ? input.method : '') || 'GET').toUpperCase();
      var body = init ? init.body : undefined;
      if (method !== 'POST' || typeof body !== 'string' || body.length <= kPostThreshold || !isAppPath(url))
        return priorFetch.apply(self, args);
      var headers = new Headers((init && init.headers) || undefined);
      var type = headers.get('Content-Type') || 'application/json';
      return new Promise(function (resolve, reject) {
        var settled = false;
        function fallback() { if (!settled) { settled = true; priorFetch.apply(self, args).then(resolve, reject); } }
        var timer = window.__qvRuntime ? null : setTimeout(fallback, 6000);
        withShell(function (rt) {
          if (timer) clearTimeout(timer);
          if (settled) return;
          rt.call('main.UploadService.Post', url, type, body).then(function (answer) {
            if (settled) return;
            var a = Array.isArray(answer) && answer.length === 1 ? answer[0] : answer;
            if (!a || typeof a.status !== 'number') return fallback();
            settled = true;
            try { resolve(rt.response(a)); } catch (e) { reject(e); }
          }, function (e) {
            console.error('[qv-desktop] main.UploadService.Post failed:', e);
            fallback();
          });
        }, fallback);
      });
    };
    window.__qvUploadFetchPatched = true;
  }

  // External links go to the default browser; mail links open compose.
  function external(href) {
    if (typeof href !== 'string' || href === '') return false;
    if (href.indexOf('//') === 0) return true;
    var c = href.charAt(0);
    if (c === '/' || c === '#' || c === '?') return false;
    if (/^javascript:/i.test(href)) return false;
    return /^[a-z][a-z0-9+.\-]*:/i.test(href);
  }
  document.addEventListener('click', function (e) {
    if (e.defaultPrevented) return;
    var a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a) return;
    var href = a.getAttribute('href');
    if (!external(href)) return;
    e.preventDefault();
    e.stopPropagation();
    if (/^mailto:/i.test(href)) { window.qvDesktopOpenCompose('/compose?mailto=' + encodeURIComponent(href)); return; }
    withShell(function (rt) { rt.openURL(href); });
  }, true);
})();
