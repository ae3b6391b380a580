// The chat page: the bootstrap that fills the list, opening and closing a conversation (the one
// the page opens at start is drawn early), its read mark, messages arriving in it and catching
// up after the tab comes back.

import { S, conv, idsOf, isChannel, newestRoot, placeMessage, sortMessages, takeMessages } from './state.js';
import { $, els, lsDel, lsSet, notice, tellDesktop, writeStamp } from './page.js';
import { api, fetchMessages, postRead } from './api.js';
import { applyGating, renderConvList, renderMessages, renderThread, renderTyping, setOpenView } from './view.js';
import { closeThread, markThreadRead, openThread } from './threads.js';
import { loadMembers } from './members.js';

export function loadBootstrap() {
  return api('GET', '/api/chat/bootstrap').then(function (d) {
    S.convs = (d && d.conversations) || [];
    S.uploadTypes = (d && d.upload_types) || '';
    S.loaded = true;
    renderConvList();
    return d;
  });
}
// Re-reads the list at most once per 150 ms, keeping the open view.
var bootstrapTimer = 0, bootstrapLast = 0;
export function refreshList() {
  var wait = Math.max(0, 150 - (Date.now() - bootstrapLast));
  clearTimeout(bootstrapTimer);
  return new Promise(function (resolve) {
    bootstrapTimer = setTimeout(function () {
      bootstrapLast = Date.now();
      loadBootstrap().then(function () { afterRosterChange(); resolve(); }, function () { resolve(); });
    }, wait);
  });
}
function afterRosterChange() {
  if (!S.openId || earlyOnScreen()) return;  // the start completes that view itself
  var c = conv(S.openId);
  if (!c || (c.kind !== 'dm' && c.is_private && !c.is_member)) {
    closeConversation();
    notice('You were removed from that channel');
    return;
  }
  applyGating();
  renderConvList();
  if (!$('chat-members-modal').classList.contains('hidden')) loadMembers();
}

// The conversation the page opens at start is read while the bootstrap is on its way and is
// drawn as soon as its messages arrive; the name, the role's gating, the read mark and the
// thread wait for the bootstrap (completeEarly). When the bootstrap comes first, the opening
// takes that answer instead of asking again.
var early = null;
export function prefetchMessages(id) {
  if (!id) return;
  var e = { id: id, reply: fetchMessages(id), shown: false };
  early = e;
  e.reply.then(function (d) { showEarly(e, d); }, function () {});
}
function takeEarly(id) {
  var e = early;
  early = null;
  return e && e.id === id ? e.reply : null;
}
export function forgetEarly() { early = null; }
// The conversation drawn early (0: none yet).
export function earlyShown() { return early && early.shown ? early.id : 0; }
function earlyOnScreen() { return !!(early && early.shown && early.id === S.openId); }
function showEarly(e, d) {
  if (early !== e || S.loaded || S.openId) return;
  e.shown = true;
  S.openId = e.id;
  window.__qvChatOpenConversation = e.id;
  writeStamp();
  tellDesktop();
  // Only channels come in activity order, where every root carries its last activity.
  S.earlyChannel = ((d && d.messages) || []).some(function (m) { return !!m.last_activity_id; });
  takeMessages(d);
  setOpenView(true);
  applyGating();
  renderMessages({ toEdge: true });
}
export function completeEarly(id, thread) {
  var c = conv(id);
  lsSet('lastConv', id);
  S.earlyChannel = false;
  sortMessages();
  renderConvList();
  // A thread the reader opened meanwhile stays.
  settleOpened(c, { keepScroll: true }, S.threadRoot ? 0 : thread);
}

export function markConversationRead() {
  var c = conv(S.openId);
  if (!c) return Promise.resolve();
  var top = newestRoot();
  if (!top) { c.__pendingRead = false; return Promise.resolve(); }
  c.__pendingRead = true;
  renderConvList();
  var id = c.id;
  return postRead({ conversation_id: id, msg_id: top }).then(function (d) {
    var cc = conv(id);
    if (cc) { cc.unread = d.conv_unread || 0; cc.__pendingRead = false; }
    renderConvList();
  }, function () { c.__pendingRead = false; renderConvList(); });
}

// The messages of `c` are in S.messages: draw them, gate, mark read and reopen its thread.
function settleOpened(c, view, thread) {
  // A public channel that was not joined is joined by the read.
  if (!c.is_member) { c.is_member = true; c.my_role = c.my_role || 'member'; }
  applyGating();
  renderMessages(view);
  markConversationRead();
  if (thread) openThread(thread);
}

var openSeq = 0;
export function openConversation(id, opts) {
  opts = opts || {};
  var c = conv(id);
  if (!c) return Promise.resolve();
  var reopening = id === S.openId;
  if (!reopening && S.openId) S.leftThreads[S.openId] = S.threadRoot;
  if (!reopening) { closeThread(true); S.typing = {}; renderTyping(); }
  S.openId = id;
  window.__qvChatOpenConversation = id;
  lsSet('lastConv', id);
  writeStamp();
  tellDesktop();
  setOpenView(true);
  applyGating();
  renderConvList();
  var seq = ++openSeq;
  return ((!reopening && takeEarly(id)) || fetchMessages(id)).then(function (d) {
    if (seq !== openSeq) return;
    takeMessages(d);
    var thread = opts.thread || (reopening ? S.threadRoot : S.leftThreads[id]);
    settleOpened(c, { keepScroll: reopening, toEdge: !reopening }, thread);
  }, function (e) {
    if (seq !== openSeq) return;
    if (e.status === 403 || e.status === 404) { closeConversation(); notice(e.message); refreshList(); }
    else notice(e.message);
  });
}

export function closeConversation(keepLast) {
  closeThread(true);
  S.openId = 0;
  window.__qvChatOpenConversation = 0;
  S.messages = [];
  if (!keepLast) lsDel('lastConv');
  setOpenView(false);
  writeStamp();
  tellDesktop();
  renderConvList();
}

// Adds a message sent here or told by a live event; returns whether the reader sees it.
export function addMessage(m, opts) {
  var placed = placeMessage(m, opts);
  if (placed.thread) renderThread();
  if (placed.roots) renderMessages(placed.roots);
  return placed.onScreen;
}

export function catchUp() {
  var id = S.openId;
  if (!id) return;
  fetchMessages(id).then(function (d) {
    if (S.openId !== id) return;
    var fresh = ((d && d.messages) || []).filter(function (m) { return !m.thread_root_id; });
    var unread = (d && d.thread_unread) || {};
    var before = idsOf(S.messages), beforeUnread = JSON.stringify(S.threadUnread);
    S.messages = fresh;
    sortMessages();
    if (idsOf(S.messages) !== before || JSON.stringify(unread) !== beforeUnread) {
      S.threadUnread = unread;
      renderMessages({ keepScroll: true });
      markConversationRead();
    }
  }, function () {});
  var root = S.threadRoot;
  if (root) {
    fetchMessages(id, root).then(function (d) {
      if (S.threadRoot !== root) return;
      var list = ((d && d.messages) || []).sort(function (a, b) { return a.id - b.id; });
      if (idsOf(list) !== idsOf(S.threadMsgs)) { S.threadMsgs = list; renderThread(); markThreadRead(); }
    }, function () {});
  }
}

export function wireConversations() {
  // One listener for every row: the list is redrawn often and can hold hundreds of rows.
  els.convList.addEventListener('click', function (e) {
    var row = e.target.closest && e.target.closest('[data-conv-id]');
    if (row && els.convList.contains(row)) openConversation(Number(row.dataset.convId));
  });
  els.messages.addEventListener('scroll', function () { S.nearBottom = els.messages.scrollHeight - els.messages.scrollTop - els.messages.clientHeight < 160; });
  els.threadMessages.addEventListener('scroll', function () { S.threadNearBottom = els.threadMessages.scrollHeight - els.threadMessages.scrollTop - els.threadMessages.clientHeight < 160; });
  // A loaded image grows the pane: stay at the bottom when the reader was there.
  els.messages.addEventListener('load', function (e) {
    if (e.target.tagName === 'IMG' && S.nearBottom && !isChannel()) els.messages.scrollTop = els.messages.scrollHeight;
  }, true);
  els.threadMessages.addEventListener('load', function (e) {
    if (e.target.tagName === 'IMG' && S.threadNearBottom) els.threadMessages.scrollTop = els.threadMessages.scrollHeight;
  }, true);
  window.chatOpenConversation = function (id, thread) { return openConversation(Number(id), { thread: Number(thread) || 0 }); };
  $('chat-back-btn').addEventListener('click', function () { closeConversation(); });
}
