// The chat page: the thread pane, its chips on the roots and its resizable divider.

import { $, S, THREAD_DEFAULT_WIDTH, els, lsDel, lsGet, lsSet, postRead, page } from './core.js';
import { conv, renderConvList } from './conversations.js';
import { draftRow, messageRow } from './message-rows.js';
import { highlight, matchesTerm } from './search-filter.js';
import { fetchMessages, nearBottom } from './message-pane.js';

export function renderThread() {
  var pane = els.threadMessages;
  var stick = nearBottom(pane);
  pane.textContent = '';
  var msgs = S.threadMsgs;
  if (S.term) msgs = msgs.filter(function (m, i) { return i === 0 || matchesTerm(m); });
  msgs.forEach(function (m, i) {
    var row = messageRow(m, true);
    if (i === 0) row.classList.add('border-b', 'border-gray-100', 'pb-3', 'mb-2');
    pane.appendChild(row);
  });
  Object.keys(S.drafts).forEach(function (k) {
    var d = S.drafts[k];
    if (d.conv === S.openId && d.thread && d.thread === S.threadRoot) pane.appendChild(draftRow(d));
  });
  highlight(pane);
  if (stick || S.__threadJustOpened) pane.scrollTop = pane.scrollHeight;
  S.__threadJustOpened = false;
}
export function markThreadRead() {
  var root = S.threadRoot, convId = S.openId;
  if (!root) return;
  var newest = root;
  S.threadMsgs.forEach(function (m) { if (m.id > newest) newest = m.id; });
  postRead({ conversation_id: convId, msg_id: root, thread_root_id: root, thread_msg_id: newest }).then(function (d) {
    var c = conv(convId);
    if (c) c.unread = d.conv_unread || 0;
    renderConvList();
  }, function () {});
  S.threadUnread[root] = 0;
  updateChip(root);
}
export function openThread(root) {
  root = Number(root);
  if (!root || !S.openId) return;
  var convId = S.openId;
  S.threadRoot = root;
  lsSet('threadRoot', root);
  return fetchMessages(convId, root).then(function (d) {
    if (S.openId !== convId || S.threadRoot !== root) return;
    var list = ((d && d.messages) || []);
    if (!list.length || list[0].id !== root) { forgetThread(); return; }
    S.threadMsgs = list.sort(function (a, b) { return a.id - b.id; });
    showThreadPane(true);
    S.__threadJustOpened = true;
    renderThread();
    markThreadRead();
  }, function () { forgetThread(); });
}
function forgetThread() { closeThread(true); lsDel('threadRoot'); }
export function closeThread(silent) {
  S.threadRoot = 0;
  S.threadMsgs = [];
  showThreadPane(false);
  if (!silent) lsDel('threadRoot');
}
function showThreadPane(on) {
  els.threadPane.classList.toggle('hidden', !on);
  els.threadPane.classList.toggle('flex', on);
  els.divider.classList.toggle('hidden', !on);
}
export function updateChip(rootId) {
  var row = els.messages.querySelector('.chat-row[data-id="' + rootId + '"]');
  var m = S.messages.filter(function (x) { return x.id === rootId; })[0];
  if (!row || !m) return;
  row.parentNode.replaceChild(messageRow(m, false), row);
  highlight(els.messages);
}

export function wireThreads() {
  $('chat-thread-close').addEventListener('click', function () { closeThread(false); if (S.openId) S.leftThreads[S.openId] = 0; });
  // Resizable thread pane.
  (function () {
    var saved = Number(lsGet('threadWidth'));
    if (saved >= 280) els.threadPane.style.width = clampWidth(saved) + 'px';
    function clampWidth(w) { return Math.max(280, Math.min(Math.max(320, window.innerWidth - 600), w)); }
    var dragging = false;
    els.divider.addEventListener('mousedown', function (e) { dragging = true; e.preventDefault(); document.body.style.cursor = 'col-resize'; });
    window.addEventListener('mousemove', function (e) {
      if (!dragging) return;
      var rect = page.getBoundingClientRect();
      els.threadPane.style.width = clampWidth(rect.right - e.clientX) + 'px';
    });
    window.addEventListener('mouseup', function () {
      if (!dragging) return;
      dragging = false;
      document.body.style.cursor = '';
      lsSet('threadWidth', parseInt(els.threadPane.style.width, 10));
    });
    els.divider.addEventListener('dblclick', function () { els.threadPane.style.width = THREAD_DEFAULT_WIDTH + 'px'; lsDel('threadWidth'); });
  })();
}
