// The message view's actions: older/newer navigation (j/k), archive and delete (also from the
// list's keyboard cursor), star, read state, spam reports, the labels menu and the raw headers
// panel, and the invitation card's answers. Each function looks for its view when called; the
// mail script (../main.js) puts on window those the templates' handlers and the shell call.
import { request } from '../../shared/request.js';
import { fetchFragment, labelMenuButton, scopedURL, userLabels } from '../shared/view.js';
import { actionRequest, neighborURL, rsvpAnswer, rsvpToast, starredAfter } from './state.js';
import { qvListMove } from '../mailbox/view.js';

function view() { return document.getElementById('message-view'); }
function messageId() { var v = view(); return v ? Number(v.dataset.messageId) : 0; }
function field(id) { var el = document.getElementById(id); return el ? el.value : ''; }
// The view's POST: resolves to the answer, or its text when it is not JSON (the star's glyph).
function post(path, body) {
  return request('POST', scopedURL(path), body, undefined, { signedOut: false, notJSON: function (t) { return t; } });
}
function fail(e) { window.showToast(e.message || 'Request failed', 'error'); }
function goBack() {
  var back = field('msg-back-url');
  window.htmxNavigate(back || '/mailbox/' + encodeURIComponent(window.getCurrentAccountEmail()) + '/inbox');
}

// j: newer, k: older; on the list j/k move the keyboard cursor the same way (the list script).
export function gotoNeighborMessage(dir) {
  if (!view()) { qvListMove(dir); return; }
  var id = Number(field(dir > 0 ? 'msg-next-id' : 'msg-prev-id')) || 0;
  if (!id) return;
  window.htmxNavigate(neighborURL(window.location.pathname, window.location.search, id));
}

// Targets of e and #: the open message, else the list's checked rows or cursor row.
function listTargets() {
  var checked = Array.prototype.slice.call(document.querySelectorAll('#message-list .msg-checkbox:checked'))
    .map(function (c) { return Number(c.value); });
  if (checked.length) return checked;
  var cur = document.querySelector('#message-list [data-message-id].ring-2');
  return cur ? [Number(cur.dataset.messageId)] : [];
}
function removeRows(ids) {
  ids.forEach(function (id) {
    var r = document.querySelector('#message-list [data-message-id="' + id + '"]');
    if (r) r.remove();
  });
}
function act(kind, ids) {
  var req = actionRequest(kind, ids);
  return post(req.path, req.body);
}
export function archiveMsg() {
  if (view()) return act('archive', [messageId()]).then(function () { window.refreshLabelCounts(); goBack(); }).catch(fail);
  var ids = listTargets();
  if (ids.length) act('archive', ids).then(function () { removeRows(ids); window.refreshLabelCounts(); }).catch(fail);
}
export function deleteMsg() {
  if (view()) return act('delete', [messageId()]).then(function () { window.refreshLabelCounts(); goBack(); }).catch(fail);
  var ids = listTargets();
  if (!ids.length) return;
  window.showConfirmModal('Delete this message?', function () {
    act('delete', ids).then(function () { removeRows(ids); window.refreshLabelCounts(); }).catch(fail);
  });
}
export function toggleStarMsg() {
  var btn = document.getElementById('msg-star-btn');
  post('/api/messages/star?id=' + encodeURIComponent(messageId())).then(function (glyph) {
    var on = starredAfter(glyph, btn.textContent);
    btn.textContent = on ? '⭐' : '☆';
    btn.classList.toggle('text-amber-400', on);
    btn.classList.toggle('text-gray-400', !on);
  }).catch(fail);
}
// Another tab (or a delegate) changed this message's star, read state or labels: the
// message view is read again and just those controls replaced; the body stays.
var restateTimer = null;
function onLabelsChanged(e) {
  var p = e.detail || {};
  if (!view() || !p.messageIds || ['star', 'mark_read', 'label_add', 'label_remove'].indexOf(p.action) < 0) return;
  var id = messageId();
  if (!p.messageIds.some(function (x) { return Number(x) === id; })) return;
  clearTimeout(restateTimer);
  restateTimer = setTimeout(function () {
    fetchFragment(window.location.pathname + window.location.search)
      .then(function (doc) {
        if (messageId() !== id) return;
        ['msg-star-btn', 'msg-read-btn', 'msg-labels-menu', 'msg-label-chips'].forEach(function (elId) {
          var fresh = doc.getElementById(elId), cur = document.getElementById(elId);
          if (!fresh || !cur) return;
          var node = document.importNode(fresh, true);
          // An open menu stays open.
          if (elId === 'msg-labels-menu' && !cur.classList.contains('hidden')) node.classList.remove('hidden');
          cur.replaceWith(node);
        });
      }).catch(function () {});
  }, 150);
}
export function toggleReadMsg() {
  var btn = document.getElementById('msg-read-btn');
  var nowRead = btn.dataset.read !== 'true';
  post('/api/messages/read?id=' + encodeURIComponent(messageId()) + '&read=' + nowRead).then(function () {
    btn.dataset.read = String(nowRead);
    btn.textContent = nowRead ? 'Mark unread' : 'Mark read';
    btn.title = nowRead ? 'Mark as unread' : 'Mark as read';
    window.refreshLabelCounts();
  }).catch(fail);
}
export function reportSpamMsg() {
  post('/api/messages/spam?id=' + encodeURIComponent(messageId())).then(function () { window.refreshLabelCounts(); goBack(); }).catch(fail);
}
export function notSpamMsg() {
  post('/api/messages/ham?id=' + encodeURIComponent(messageId())).then(function () { window.refreshLabelCounts(); window.htmxRefresh(); }).catch(fail);
}
function changeLabel(route, labelId) {
  post(route, { message_ids: [messageId()], label_id: labelId })
    .then(function () { window.htmxRefresh(); window.refreshLabelCounts(); }).catch(fail);
}
export function removeMsgLabel(labelId) { changeLabel('/api/messages/bulk/remove-label', labelId); }
function fillAddLabels() {
  var box = document.getElementById('msg-add-label-list');
  if (!box || box.dataset.filled) return;
  box.dataset.filled = '1';
  var labels = userLabels();
  if (!labels.length) box.innerHTML = '<p class="px-3 py-1.5 text-sm text-gray-500">No labels yet</p>';
  labels.forEach(function (l) {
    box.appendChild(labelMenuButton(l, function () { changeLabel('/api/messages/bulk/add-label', l.id); }));
  });
}

// The raw header block, loaded once per opening into the collapsed panel.
export function toggleHeaders() {
  var panel = document.getElementById('headers-panel');
  if (!panel) return;
  if (!panel.classList.contains('hidden')) { panel.classList.add('hidden'); return; }
  panel.classList.remove('hidden');
  if (panel.dataset.loaded) return;
  panel.textContent = 'Loading headers…';
  fetch(scopedURL('/api/messages/headers?id=' + encodeURIComponent(messageId())), { credentials: 'same-origin' })
    .then(function (r) { return r.json(); })
    .then(function (d) {
      panel.dataset.loaded = '1';
      panel.textContent = d && d.headers ? d.headers : 'Could not load headers: ' + ((d && d.error) || 'unknown error');
    })
    .catch(function () { panel.textContent = 'Could not load headers'; });
}

// The invitation card's answers: buttons off and a spinner on the pressed one while the answer
// goes out; the card is then redrawn from the fragment of the current address.
var spinner = '<svg class="mr-1 inline h-3.5 w-3.5 animate-spin" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"><path d="M21 12a9 9 0 1 1-6.2-8.6"/></svg>';
function cardButtons() { return Array.prototype.slice.call(document.querySelectorAll('#invite-card button')); }
function redrawView() {
  var target = document.getElementById('main-content');
  var url = window.location.pathname + window.location.search;
  if (window.htmx && target) {
    window.htmx.ajax('GET', url, { target: target, swap: 'innerHTML', headers: { 'HX-Request': 'true' } });
  } else {
    window.location.reload();
  }
}
// A card whose meeting the organizer cancelled: the event leaves the calendar.
export function removeCancelledEvent(eventId, btn) {
  var buttons = cardButtons();
  buttons.forEach(function (b) { b.disabled = true; });
  var label = btn ? btn.innerHTML : '';
  if (btn) btn.innerHTML = spinner + label;
  request('POST', scopedURL('/calendar/delete-event?id=' + encodeURIComponent(eventId)), undefined, undefined, { signedOut: false })
    .then(function () {
      window.showToast('Removed from your calendar');
      redrawView();
    })
    .catch(function (e) {
      window.showToast('Could not remove the event: ' + (e && e.message ? e.message : String(e)), 'error');
      buttons.forEach(function (b) { b.disabled = false; });
      if (btn) btn.innerHTML = label;
    });
}
export function rsvpInvite(id, action, btn) {
  var buttons = cardButtons();
  buttons.forEach(function (b) { b.disabled = true; });
  var label = btn ? btn.innerHTML : '';
  if (btn) btn.innerHTML = spinner + label;
  function restore() {
    buttons.forEach(function (b) { b.disabled = false; });
    if (btn) btn.innerHTML = label;
  }
  fetch(scopedURL('/api/invites/rsvp?id=' + encodeURIComponent(id) + '&action=' + encodeURIComponent(action)),
    { method: 'POST', credentials: 'same-origin' })
    .then(function (r) { return r.text(); })
    .then(function (t) {
      var d = rsvpAnswer(t);
      if (d.error) {
        window.showToast('RSVP failed: ' + d.error, 'error');
        restore();
        return;
      }
      var said = rsvpToast(d);
      window.showToast(said.text, said.kind);
      redrawView();
    })
    .catch(function (e) {
      window.showToast('RSVP failed: ' + (e && e.message ? e.message : String(e)), 'error');
      restore();
    });
}

function onViewShown() {
  if (!view()) return;
  fillAddLabels();
  // The shell's Unread counters change when opening marks a message read.
  if (window.refreshLabelCounts) window.refreshLabelCounts();
}

export function startMessageView() {
  document.addEventListener('qv:labels-changed', onLabelsChanged);
  document.addEventListener('htmx:afterSettle', onViewShown);
  document.addEventListener('DOMContentLoaded', onViewShown);
}
