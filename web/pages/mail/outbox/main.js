// The outbox view's script (js/outbox.js): reschedule and delete scheduled messages, then reload
// the view as a fragment; and the sidebar's Outbox counter. Loaded by the shell and again with
// every render of the view, so it installs its listeners and its timer once (the mark is on
// window: each load is a run of its own).
import { request } from '../../shared/request.js';
import { localValue } from '../shared/state.js';
import { futureTime, hoursFromNow, outboxCount } from './state.js';

var currentID = null;
function $(id) { return document.getElementById(id); }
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
  try { refreshOutboxCount(); } catch (e) {}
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
  $('reschedule-at').value = localValue(hoursFromNow(Date.now(), 1));
  $('reschedule-modal').classList.remove('hidden');
  $('reschedule-at').focus();
}
function closeDialog() {
  currentID = null;
  var m = $('reschedule-modal');
  if (m) m.classList.add('hidden');
}
// The answer whatever its status ({} when it is not JSON); a 401 is read like the others.
function postJSON(url, body) {
  return request('POST', url, body, undefined, { signedOut: false, notJSON: function () { return {}; } })
    .catch(function (e) { if (!e.status) throw e; return e.data; })
    .then(function (d) { return d || {}; });
}
function save() {
  var v = $('reschedule-at').value;
  if (!v || currentID === null) return;
  var d = futureTime(v, Date.now());
  if (!d) return showError('Please pick a future date and time.');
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
function notJSON() { throw new Error('not JSON'); }
function refreshOutboxCount() {
  var el = $('outbox-count');
  if (!el) return;
  var scope = window.accountParam ? window.accountParam() : 'email=' + encodeURIComponent(account());
  var signedOut = window.authExpiredRedirect ? 'unauthorized' : false;
  request('GET', '/api/compose/scheduled?' + scope, undefined, undefined, { signedOut: signedOut, notJSON: notJSON }).then(function (list) {
    var c = outboxCount(list);
    el.textContent = c.text;
    el.hidden = c.hidden;
  }).catch(function () {});
}

function onClick(e) {
  var t = e.target.closest('[data-outbox-reschedule],[data-outbox-delete],[data-reschedule-hours],[data-reschedule-cancel],#reschedule-save,[data-outbox-compose]');
  if (!t || !t.closest('#outbox-view')) return;
  if (t.hasAttribute('data-outbox-reschedule')) return openDialog(Number(t.getAttribute('data-outbox-reschedule')));
  if (t.hasAttribute('data-outbox-delete')) return remove(Number(t.getAttribute('data-outbox-delete')));
  if (t.hasAttribute('data-reschedule-hours')) {
    $('reschedule-at').value = localValue(hoursFromNow(Date.now(), Number(t.getAttribute('data-reschedule-hours'))));
    return showError('');
  }
  if (t.hasAttribute('data-reschedule-cancel')) return closeDialog();
  if (t.id === 'reschedule-save') return save();
  if (t.hasAttribute('data-outbox-compose') && window.openCompose && !e.ctrlKey && !e.metaKey) {
    e.preventDefault();
    window.openCompose();
  }
}
function onKeydown(e) {
  var m = $('reschedule-modal');
  if (!m || m.classList.contains('hidden')) return;
  if (e.key === 'Escape') { e.stopPropagation(); closeDialog(); }
  if (e.key === 'Enter' && e.target && e.target.id === 'reschedule-at') { e.preventDefault(); save(); }
}

if (!window.__qvOutboxReady) {
  window.__qvOutboxReady = true;
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', refreshOutboxCount);
  else refreshOutboxCount();
  setInterval(refreshOutboxCount, 30000);
  document.addEventListener('click', onClick);
  document.addEventListener('keydown', onKeydown, true);
}
