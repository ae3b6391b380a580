// The outbox view: reschedule and delete scheduled messages, then reload the view as a
// fragment; and the sidebar's Outbox counter. Loaded by the shell and again with every render
// of the view, so it installs its listeners and its timer once.
(function () {
  'use strict';
  if (window.__qvOutboxReady) return;
  window.__qvOutboxReady = true;

  var currentID = null;
  function $(id) { return document.getElementById(id); }
  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function localValue(d) {
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + 'T' + pad(d.getHours()) + ':' + pad(d.getMinutes());
  }
  // Now plus some hours, rounded down to the full hour.
  function hoursFromNow(h) {
    var d = new Date(Date.now() + h * 3600 * 1000);
    d.setMinutes(0, 0, 0);
    return d;
  }
  function account() {
    var v = $('outbox-view');
    return (v && v.getAttribute('data-email')) || window.__quorvaneEmail || '';
  }
  function reload() {
    var url = '/mailbox/' + encodeURIComponent(account()) + '/outbox';
    var target = $('main-content');
    if (window.htmx && target) {
      window.htmx.ajax('GET', url, { target: target, swap: 'innerHTML', headers: { 'HX-Request': 'true' } });
    } else {
      window.location.href = url;
    }
    if (window.refreshOutboxCount) try { window.refreshOutboxCount(); } catch (e) {}
  }
  function showError(text) {
    var el = $('reschedule-error');
    if (!el) return;
    el.textContent = text;
    el.classList.toggle('hidden', !text);
  }
  function openDialog(id) {
    currentID = id;
    showError('');
    $('reschedule-at').value = localValue(hoursFromNow(1));
    $('reschedule-modal').classList.remove('hidden');
    $('reschedule-at').focus();
  }
  function closeDialog() {
    currentID = null;
    var m = $('reschedule-modal');
    if (m) m.classList.add('hidden');
  }
  function postJSON(url, body) {
    var opts = { method: 'POST', credentials: 'same-origin' };
    if (body !== undefined) {
      opts.headers = { 'Content-Type': 'application/json' };
      opts.body = JSON.stringify(body);
    }
    return fetch(url, opts).then(function (r) {
      return r.text().then(function (t) {
        var d = {};
        try { d = JSON.parse(t); } catch (e) {}
        return d || {};
      });
    });
  }
  function save() {
    var v = $('reschedule-at').value;
    if (!v || currentID === null) return;
    var d = new Date(v);
    if (isNaN(d.getTime()) || d.getTime() <= Date.now()) return showError('Please pick a future date and time.');
    postJSON('/api/compose/scheduled/reschedule', { id: currentID, schedule_at: d.toISOString() }).then(function (res) {
      if (res.success === true) { closeDialog(); reload(); return; }
      showError(res.error || 'Failed to reschedule');
    }).catch(function () { showError('Failed to reschedule'); });
  }
  function remove(id) {
    var ask = function (then) {
      if (window.showConfirmModal) return window.showConfirmModal('Delete this scheduled email? This cannot be undone.', then);
      if (window.confirm('Delete this scheduled email? This cannot be undone.')) then();
    };
    ask(function () {
      postJSON('/api/compose/scheduled/cancel?id=' + encodeURIComponent(id)).then(function (res) {
        if (res.success === true) { reload(); return; }
        window.alert(res.error || 'Failed to delete');
      }).catch(function () { window.alert('Failed to delete'); });
    });
  }

  // The sidebar's Outbox counter: how many scheduled messages wait (or failed), at load and
  // every 30 s, and after each change made here.
  function refreshOutboxCount() {
    var el = $('outbox-count');
    if (!el) return;
    var scope = window.accountParam ? window.accountParam() : 'email=' + encodeURIComponent(account());
    fetch('/api/compose/scheduled?' + scope, { cache: 'no-store', credentials: 'same-origin' }).then(function (r) {
      if (r.status === 401) { if (window.authExpiredRedirect) window.authExpiredRedirect(); throw new Error('unauthorized'); }
      if (!r.ok) throw new Error('status ' + r.status);
      return r.json();
    }).then(function (list) {
      var n = Array.isArray(list) ? list.length : 0;
      el.textContent = String(n);
      el.hidden = n < 1;
    }).catch(function () {});
  }
  window.refreshOutboxCount = refreshOutboxCount;
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', refreshOutboxCount);
  else refreshOutboxCount();
  setInterval(refreshOutboxCount, 30000);

  document.addEventListener('click', function (e) {
    var t = e.target.closest('[data-outbox-reschedule],[data-outbox-delete],[data-reschedule-hours],[data-reschedule-cancel],#reschedule-save,[data-outbox-compose]');
    if (!t || !t.closest('#outbox-view')) return;
    if (t.hasAttribute('data-outbox-reschedule')) return openDialog(Number(t.getAttribute('data-outbox-reschedule')));
    if (t.hasAttribute('data-outbox-delete')) return remove(Number(t.getAttribute('data-outbox-delete')));
    if (t.hasAttribute('data-reschedule-hours')) {
      $('reschedule-at').value = localValue(hoursFromNow(Number(t.getAttribute('data-reschedule-hours'))));
      return showError('');
    }
    if (t.hasAttribute('data-reschedule-cancel')) return closeDialog();
    if (t.id === 'reschedule-save') return save();
    if (t.hasAttribute('data-outbox-compose') && window.openCompose && !e.ctrlKey && !e.metaKey) {
      e.preventDefault();
      window.openCompose();
    }
  });
  document.addEventListener('keydown', function (e) {
    var m = $('reschedule-modal');
    if (!m || m.classList.contains('hidden')) return;
    if (e.key === 'Escape') { e.stopPropagation(); closeDialog(); }
    if (e.key === 'Enter' && e.target && e.target.id === 'reschedule-at') { e.preventDefault(); save(); }
  }, true);
})();
