// The host side of the spreadsheet engine bridge: puts the engine page into a same-origin frame,
// opens a sheet in it, collects its saves and passes its commands on. Defines
// window.__qvCellweaveMount(element, options), window.__qvCellweaveThemeSync(mode) and the
// co-editing relay client window.__qvCellweaveRelay(controller, fileID, address, hooks).
(function () {
  'use strict';
  if (window.__qvCellweaveMount) return;
  var READY_TIMEOUT_MS = 30000;
  var SAVE_TIMEOUT_MS = 10000;
  var THEME_FALLBACK_MS = 350;
  var mounted = [];

  // A reader's engine is told so ("&mode=read") and builds a grid that takes no edits.
  function engineURL(author, theme, editable) {
    var url = '/cellweave/index.html?host=parent';
    if (author) url += '&author=' + encodeURIComponent(author);
    if (theme === 'dark' || theme === 'light') url += '&theme=' + theme;
    if (editable === false) url += '&mode=read';
    return url;
  }

  function latin1Bytes(s) {
    var out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i) & 0xff;
    return out;
  }

  function base64Bytes(b64) {
    var bin = atob(b64.replace(/[\r\n]/g, ''));
    return latin1Bytes(bin);
  }

  // What to open and as what. A stored sheet body decides by its prefix: "xlsx:b64:" holds a
  // workbook, anything else is CSV text (sent as UTF-8, so any script survives). A byte string
  // or buffer that starts with the ZIP signature is a workbook.
  function openPayload(body) {
    if (body === undefined || body === null || body === '') return { ext: '.csv', bytes: new ArrayBuffer(0) };
    if (body instanceof ArrayBuffer) body = new Uint8Array(body);
    if (body instanceof Uint8Array) {
      var zip = body.length > 3 && body[0] === 0x50 && body[1] === 0x4b && body[2] === 3 && body[3] === 4;
      return { ext: zip ? '.xlsx' : '.csv', bytes: body.slice().buffer };
    }
    var text = String(body);
    if (text.length > 9 && text.indexOf('xlsx:b64:') === 0) {
      try { return { ext: '.xlsx', bytes: base64Bytes(text.slice(9)).buffer }; } catch (_) { /* not base64: CSV text */ }
    }
    if (text.length > 3 && text.charCodeAt(0) === 0x50 && text.charCodeAt(1) === 0x4b && text.charCodeAt(2) === 3 && text.charCodeAt(3) === 4)
      return { ext: '.xlsx', bytes: latin1Bytes(text).buffer };
    return { ext: '.csv', bytes: new TextEncoder().encode(text).buffer };
  }


  // ---- co-editing relay ----
  // The relay numbers every stored command per file; the engine applies them in that order,
  // its user's own included (it confirms those by their origin tag and rebuilds over them).
  // One POST is in flight at a time, so the numbers a post's answer acknowledges map back to
  // the origin tags it carried; stream events wait while a post is out.
  var RELAY_BATCH = 50;
  var RELAY_DELAY_MS = 120;
  var RELAY_RETRY_MS = [1000, 2000, 5000, 10000];

  // What the server stores of a post: a named command with parameters, no selection moves.
  function relayStored(c) {
    return !!(c && typeof c.id === 'string' && c.id && c.params !== undefined && c.params !== null &&
      c.id !== 'selection.set' && c.id !== 'selection.move');
  }

  function attachRelay(controller, fileID, address, hooks) {
    hooks = hooks || {};
    var lastSeq = Math.max(0, Number(hooks.after) || 0);
    var queue = [], inFlight = false, held = [], origins = {}, idleWaiters = [];
    var timer = null, retryTimer = null, source = null, failures = 0, closed = false;

    function isIdle() { return !inFlight && !queue.length; }
    function settleIdle() {
      if (!isIdle()) return;
      var w = idleWaiters.splice(0);
      w.forEach(function (fn) { fn(lastSeq); });
    }

    function applyOps(ops) {
      var out = [];
      ops.forEach(function (op) {
        var seq = Number(op && op.seq) || 0;
        if (seq <= lastSeq) return;  // a backlog and a live event may both carry it
        lastSeq = seq;
        var params;
        try { params = JSON.parse(op.params); } catch (_) { params = {}; }
        var cmd = { seq: seq, id: op.id, params: params, author: String(op.author || '') };
        if (cmd.author === address && origins[seq]) cmd.origin = origins[seq];
        delete origins[seq];
        out.push(cmd);
      });
      if (out.length) controller.applyRemote(address, out);
    }

    function handle(ev) {
      if (ev.kind === 'ops' && Array.isArray(ev.ops)) applyOps(ev.ops);
      else if ((ev.kind === 'presence' || ev.kind === 'hello') && Array.isArray(ev.peers) && hooks.onPresence) hooks.onPresence(ev.peers);
    }

    function onEvent(e) {
      var ev;
      try { ev = JSON.parse(e.data); } catch (_) { return; }
      if (!ev || typeof ev !== 'object') return;
      failures = 0;
      if (inFlight) held.push(ev); else handle(ev);
    }

    function connect() {
      if (closed) return;
      source = new EventSource('/api/files/relay/stream?id=' + encodeURIComponent(fileID) + '&after=' + lastSeq);
      source.addEventListener('relay', onEvent);
      source.onerror = function () {
        // Reconnect from the last applied number, so the backlog replays only the gap.
        if (source) source.close();
        source = null;
        if (closed) return;
        var wait = RELAY_RETRY_MS[Math.min(failures++, RELAY_RETRY_MS.length - 1)];
        retryTimer = setTimeout(connect, wait);
      };
    }

    function arm() {
      clearTimeout(timer);
      timer = setTimeout(send, RELAY_DELAY_MS);
    }

    function send() {
      timer = null;
      if (closed || inFlight || !queue.length) return;
      var batch = queue.splice(0, RELAY_BATCH);
      var stored = batch.filter(relayStored);
      inFlight = true;
      var body = JSON.stringify({ id: fileID, commands: batch.map(function (c) { return { seq: 0, id: c.id, params: c.params }; }) });
      fetch('/api/files/relay', {
        method: 'POST', credentials: 'same-origin', cache: 'no-store',
        headers: { 'Content-Type': 'application/json' }, body: body
      }).then(function (r) {
        return r.json().catch(function () { return {}; }).then(function (d) {
          if (!r.ok) throw new Error((d && d.error) || ('HTTP ' + r.status));
          var acked = Number(d && d.acked) || 0;
          if (acked > 0) {
            var first = acked - stored.length + 1;
            stored.forEach(function (c, i) { if (c.origin && first + i > lastSeq) origins[first + i] = c.origin; });
          }
        });
      }).catch(function () {
        if (hooks.onOffline) hooks.onOffline();
      }).then(function () {
        inFlight = false;
        var waiting = held.splice(0);
        waiting.forEach(handle);
        // The tail of a burst goes out without waiting for another edit.
        if (queue.length) arm();
        settleIdle();
      });
    }

    controller.ready.then(function () {
      if (closed) return;
      controller.enableCoedit();
      connect();
    }, function () {});

    var handle_ = {
      emit: function (commands) {
        if (closed || !Array.isArray(commands)) return;
        commands.forEach(function (c) { if (c && typeof c === 'object') queue.push(c); });
        if (!inFlight) arm();
      },
      lastSeq: function () { return lastSeq; },
      // Resolves with the last applied number once every emitted command is acknowledged.
      whenIdle: function () {
        return new Promise(function (resolve) {
          idleWaiters.push(resolve);
          if (!inFlight && queue.length && !timer) arm();
          settleIdle();
        });
      },
      isIdle: isIdle,
      disconnect: function () {
        if (closed) return;
        closed = true;
        clearTimeout(timer);
        clearTimeout(retryTimer);
        if (source) source.close();
        source = null;
        settleIdle();
      }
    };
    controller._relays.push(handle_);
    return handle_;
  }

  function mount(el, opts) {
    opts = opts || {};
    var origin = location.origin;
    var theme = opts.theme === 'dark' ? 'dark' : 'light';
    var frame = document.createElement('iframe');
    frame.src = engineURL(opts.author, theme, opts.editable);
    frame.setAttribute('style', 'width:100%;height:100%;border:0;display:block;');
    frame.title = 'Sheet editor';
    if (opts.editable === false) frame.setAttribute('aria-readonly', 'true');
    el.textContent = '';
    el.appendChild(frame);

    var state = 'loading', dirty = false, liveTheme = false, themeTimer = null;
    var pendingSave = null;
    var readyResolve, readyReject;
    var ready = new Promise(function (res, rej) { readyResolve = res; readyReject = rej; });
    ready.catch(function () {});

    var watchdog = setTimeout(function () {
      if (state !== 'loading') return;
      state = 'dead';
      readyReject(new Error('CellWeave did not report ready within ' + READY_TIMEOUT_MS + 'ms'));
      if (opts.onFailed) opts.onFailed('timeout');
    }, READY_TIMEOUT_MS);

    function post(msg) {
      if (state === 'destroyed' || state === 'dead' || !frame.contentWindow) return;
      frame.contentWindow.postMessage(msg, origin);
    }

    function settleSave(bytes) {
      if (!pendingSave) return;
      var p = pendingSave;
      pendingSave = null;
      clearTimeout(p.timer);
      p.resolve(bytes);
    }

    function onMessage(e) {
      if (e.source !== frame.contentWindow || e.origin !== origin) return;
      var m = e.data;
      if (!m || typeof m !== 'object') return;
      switch (m.type) {
        case 'cellweave:ready':
          if (state !== 'loading') return;
          state = 'ready';
          liveTheme = m.liveTheme === true;
          clearTimeout(watchdog);
          var payload = openPayload(opts.body);
          var name = (opts.name || 'Sheet') + payload.ext;
          post({ type: 'cellweave:open', name: name, bytes: payload.bytes });
          readyResolve(m.version);
          break;
        case 'cellweave:dirty':
          dirty = !!m.dirty;
          if (opts.onDirty) opts.onDirty(dirty);
          break;
        case 'cellweave:save':
          if (m.bytes && opts.onSave) opts.onSave(m.bytes);
          break;
        case 'cellweave:saveBytes':
          settleSave(m.error || !m.bytes ? null : m.bytes);
          if (!m.error && m.bytes && opts.onSave) opts.onSave(m.bytes);
          break;
        case 'cellweave:commands':
          if (Array.isArray(m.commands) && m.commands.length && opts.onCommands) opts.onCommands(m.commands);
          break;
        case 'cellweave:failed':
          if (opts.onFailed) opts.onFailed(m.error || 'unknown');
          break;
      }
    }
    window.addEventListener('message', onMessage);

    var controller = {
      ready: ready,
      requestSave: function () {
        if (state !== 'ready') return Promise.resolve(null);
        settleSave(null);  // a newer request takes the place of an older one
        return new Promise(function (resolve) {
          pendingSave = { resolve: resolve, timer: setTimeout(function () { settleSave(null); }, SAVE_TIMEOUT_MS) };
          post({ type: 'cellweave:saveBytesRequest' });
        });
      },
      isDirty: function () { return dirty; },
      post: post,
      setTheme: function (mode) {
        mode = mode === 'dark' ? 'dark' : 'light';
        post({ type: 'cellweave:theme', mode: mode });
        clearTimeout(themeTimer);
        // Only an engine that did not say it switches live gets reloaded with the theme.
        if (liveTheme || state === 'destroyed' || state === 'dead') return;
        themeTimer = setTimeout(function () {
          try {
            var url = new URL(frame.src, location.href);
            if (url.searchParams.get('theme') === mode) return;
            url.searchParams.set('theme', mode);
            frame.src = url.pathname + url.search;
          } catch (_) { /* leave the frame as it is */ }
        }, THEME_FALLBACK_MS);
      },
      // Commands in the relay's order; each may carry its own author (the engine's choice wins).
      applyRemote: function (author, commands) { post({ type: 'cellweave:apply', author: author, commands: commands }); },
      enableCoedit: function () { post({ type: 'cellweave:coedit', on: true }); },
      undoAuthor: function (author) { post({ type: 'cellweave:undoAuthor', author: author }); },
      _relays: [],
      destroy: function () {
        if (state === 'destroyed') return;
        state = 'destroyed';
        controller._relays.splice(0).forEach(function (r) { r.disconnect(); });
        clearTimeout(watchdog);
        clearTimeout(themeTimer);
        settleSave(null);
        window.removeEventListener('message', onMessage);
        if (frame.parentNode) frame.parentNode.removeChild(frame);
        var i = mounted.indexOf(controller);
        if (i >= 0) mounted.splice(i, 1);
      },
      isDestroyed: function () { return state === 'destroyed'; },
    };
    mounted.push(controller);
    return controller;
  }

  window.__qvCellweaveMount = mount;
  window.__qvCellweaveRelay = attachRelay;
  window.__qvCellweaveThemeSync = function (mode) {
    mounted.slice().forEach(function (c) { if (!c.isDestroyed()) c.setTheme(mode); });
  };
})();
