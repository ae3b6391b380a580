// Fragment navigation of the main region, with a liveness probe and a 1 s watchdog that
// falls back to a whole-page load when neither answers.

import { authExpiredRedirect, origin, updateSearchButtons } from './page.js';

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

export function installNavigation() {
  window.htmxNavigate = function (url) {
    if (!window.htmx) return fullNavigate(url);
    var settled = false, probed = false;
    if (navProbe) try { navProbe.abort(); } catch (e) {}
    clearTimeout(navWatchdog);
    var ctrl = window.AbortController ? new AbortController() : null;
    navProbe = ctrl;
    // The body is read so that the probe's request ends (see wake-watchdog.js).
    fetch('/api/auth/check', { cache: 'no-store', signal: ctrl ? ctrl.signal : undefined })
      .then(function (r) { probed = true; return r.text(); }).catch(function () {});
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
}
