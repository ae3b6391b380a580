// The chat page: opening, reading and closing a thread, and the thread pane's resizable divider.

import { S, THREAD_DEFAULT_WIDTH, conv } from './state.js';
import { $, els, lsDel, lsGet, lsSet, page } from './page.js';
import { fetchMessages, postRead } from './api.js';
import { renderConvList, renderThread, showThreadPane, updateChip } from './view.js';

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

export function wireThreads() {
  $('chat-thread-close').addEventListener('click', function () { closeThread(false); if (S.openId) S.leftThreads[S.openId] = 0; });
  // A root's thread opens from its chip or from a click on the row that selects no text.
  els.messages.addEventListener('click', function (e) {
    var row = e.target.closest && e.target.closest('.chat-row[data-id]');
    if (!row || !els.messages.contains(row)) return;
    if (e.target.closest('.chat-thread-chip')) { e.stopPropagation(); openThread(row.dataset.id); return; }
    if (e.target.closest('a, button, img, input, textarea')) return;
    var sel = window.getSelection && window.getSelection();
    if (sel && String(sel).length > 0) return;
    openThread(row.dataset.id);
  });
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
