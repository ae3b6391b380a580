// After sleep or a lost connection a page can be left with a dead network or an unapplied
// style sheet: probe both on wake and reload, with limits so a real outage cannot loop.
(function () {
  'use strict';
  if (window.__qvWakeWatchdog) return;

  var TICK = 5000, GAP = 25000, PROBE_TIMEOUT = 4000;
  var last = Date.now();
  var checking = false;
  // Set while the page is being left: the browser stops the page's requests then, so a probe
  // that fails proves nothing, and a reload would cancel the navigation under way.
  var leaving = false;
  window.addEventListener('beforeunload', function () {
    leaving = true;
    setTimeout(function () { leaving = false; }, PROBE_TIMEOUT + 1000);
  });

  function sget(k) { try { return sessionStorage.getItem(k); } catch (e) { return null; } }
  function sset(k, v) { try { sessionStorage.setItem(k, String(v)); } catch (e) {} }

  function probeNetwork() {
    var ctrl = window.AbortController ? new AbortController() : null;
    var timer = setTimeout(function () { if (ctrl) ctrl.abort(); }, PROBE_TIMEOUT);
    // The answer's body is read too: a body left unread keeps its request, and the browser's
    // connection with it, open until the page goes.
    return fetch('/api/auth/check', { cache: 'no-store', credentials: 'same-origin', signal: ctrl ? ctrl.signal : undefined })
      .then(function (r) { return r.text(); })
      .then(function () { clearTimeout(timer); return true; }, function () { clearTimeout(timer); return false; });
  }

  function applied() {
    var probe = document.createElement('div');
    probe.className = 'flex';
    probe.style.position = 'absolute';
    probe.style.visibility = 'hidden';
    var hidden = document.createElement('div');
    hidden.className = 'hidden';
    (document.body || document.documentElement).appendChild(probe);
    (document.body || document.documentElement).appendChild(hidden);
    var ok = getComputedStyle(probe).display === 'flex' || getComputedStyle(hidden).display === 'none';
    probe.remove();
    hidden.remove();
    return ok;
  }

  function networkStep() {
    return probeNetwork().then(function (ok) {
      if (ok) {
        sset('qv-net-ok', Date.now());
        sset('qv-net-reload-count', 0);
        return true;
      }
      if (leaving) return false;
      var count = Number(sget('qv-net-reload-count')) || 0;
      var lastOk = Number(sget('qv-net-ok')) || 0;
      if (count >= 3 || Date.now() - lastOk < 60000) return false;
      sset('qv-net-reload-count', count + 1);
      sset('qv-net-reload', Date.now());
      window.location.reload();
      return false;
    });
  }

  function styleStep() {
    if (!document.body || applied()) return;
    document.body.style.display = 'none';
    void document.body.offsetHeight;
    document.body.style.display = '';
    setTimeout(function () {
      if (applied()) return;
      document.querySelectorAll('link[rel="stylesheet"]').forEach(function (l) {
        var c = l.cloneNode();
        l.parentNode.replaceChild(c, l);
      });
      setTimeout(function () {
        if (applied() || leaving) return;
        var count = Number(sget('qv-css-reload-count')) || 0;
        var lastReload = Number(sget('qv-css-reload')) || 0;
        if (count >= 3 || Date.now() - lastReload < 15000) return;
        sset('qv-css-reload-count', count + 1);
        sset('qv-css-reload', Date.now());
        window.location.reload();
      }, 1500);
    }, 350);
  }

  function check() {
    if (checking) return Promise.resolve();
    checking = true;
    return networkStep().then(function (ok) { if (ok) styleStep(); })
      .catch(function () {})
      .then(function () { checking = false; });
  }

  setInterval(function () {
    var now = Date.now();
    if (now - last > GAP) check();
    last = now;
  }, TICK);
  document.addEventListener('visibilitychange', function () { if (document.visibilityState === 'visible') check(); });
  window.addEventListener('focus', check);
  window.addEventListener('pageshow', check);
  window.addEventListener('load', check);

  window.__qvWakeWatchdog = { check: check, applied: applied, probeNetwork: probeNetwork };
})();
