// The chat page: the message pane, opening a conversation (drawn early at start), read marks
// and the role's gating of the composer.

import { el as node } from '../shared/dom.js';
import { $, IS_ADMIN, S, api, els, lsDel, lsSet, notice, postRead, page } from './core.js';
import { conv, convLabel, refreshList, renderConvList } from './conversations.js';
import { draftRow, messageRow } from './message-rows.js';
import { highlight, visibleRoots } from './search-filter.js';
import { closeThread, openThread } from './threads.js';
import { renderTyping } from './live-events.js';
import { tellDesktop, writeStamp } from './catch-up.js';

export function isChannel() { var c = conv(S.openId); return c ? c.kind !== 'dm' : S.earlyChannel; }
export function sortMessages() {
  if (isChannel()) {
    S.messages.sort(function (a, b) { return (b.last_activity_id || b.id) - (a.last_activity_id || a.id) || b.id - a.id; });
  } else {
    S.messages.sort(function (a, b) { return a.id - b.id; });
  }
}
export function nearBottom(el) { return el.scrollHeight - el.scrollTop - el.clientHeight < 120; }
export function renderMessages(opts) {
  opts = opts || {};
  var pane = els.messages;
  var anchor = null, anchorTop = 0;
  if (opts.keepScroll) {
    var rows = pane.querySelectorAll('.chat-row');
    for (var i = 0; i < rows.length; i++) {
      if (rows[i].offsetTop + rows[i].offsetHeight > pane.scrollTop) { anchor = rows[i].dataset.id; anchorTop = rows[i].offsetTop - pane.scrollTop; break; }
    }
  }
  var stick = !isChannel() && (opts.toEdge || nearBottom(pane));
  pane.textContent = '';
  var list = visibleRoots();
  var drafts = Object.keys(S.drafts).map(function (k) { return S.drafts[k]; })
    .filter(function (d) { return d.conv === S.openId && !d.thread; });
  if (isChannel()) drafts.forEach(function (d) { pane.appendChild(draftRow(d)); });
  list.forEach(function (m) { pane.appendChild(messageRow(m, false)); });
  if (!isChannel()) drafts.forEach(function (d) { pane.appendChild(draftRow(d)); });
  if (!list.length && !drafts.length) {
    pane.appendChild(node('p', 'py-10 text-center text-sm text-gray-400', S.term ? 'No messages match your search' : 'No messages yet. Say hello!'));
  }
  highlight(pane);
  if (anchor) {
    var again = pane.querySelector('.chat-row[data-id="' + anchor + '"]');
    if (again) { pane.scrollTop = again.offsetTop - anchorTop; return; }
  }
  if (isChannel()) { if (opts.toEdge) pane.scrollTop = 0; } else if (stick) pane.scrollTop = pane.scrollHeight;
  S.nearBottom = nearBottom(pane);
}

function myRole() { var c = conv(S.openId); return c ? (c.my_role || '') : ''; }
// Without the conversation's entry (the start's view before the bootstrap) nothing that needs
// the name or the role is offered yet.
export function applyGating() {
  var c = conv(S.openId);
  if (!c) {
    els.title.textContent = '';
    els.topic.classList.add('hidden');
    [els.leave, els.members, els.composer, els.perm, els.threadComposer].forEach(function (el) { el.classList.add('hidden'); });
    return;
  }
  els.title.textContent = convLabel(c);
  els.topic.textContent = c.topic || '';
  els.topic.classList.toggle('hidden', !c.topic);
  var channel = c.kind !== 'dm';
  els.leave.classList.toggle('hidden', !channel || !c.is_member);
  els.members.classList.toggle('hidden', !channel || !c.is_member);
  var role = myRole();
  var gated = channel && !IS_ADMIN;
  var note = '';
  if (gated && role === 'view') note = 'You have view-only access to this channel.';
  else if (gated && role === 'reply') note = 'You can reply in threads but not post new messages in this channel.';
  els.composer.classList.toggle('hidden', !!note);
  els.perm.textContent = note;
  els.perm.classList.toggle('hidden', !note);
  els.threadComposer.classList.toggle('hidden', gated && role === 'view');
}

export function setOpenView(on) {
  els.empty.classList.toggle('hidden', on);
  els.view.classList.toggle('hidden', !on);
  els.view.classList.toggle('flex', on);
  page.dataset.open = on ? '1' : '0';
}

export function fetchMessages(convId, threadId) {
  var url = '/api/chat/messages?conversation_id=' + encodeURIComponent(convId) + (threadId ? '&thread_id=' + encodeURIComponent(threadId) : '');
  return api('GET', url);
}
function takeMessages(d) {
  S.messages = ((d && d.messages) || []).filter(function (m) { return !m.thread_root_id; });
  S.threadUnread = (d && d.thread_unread) || {};
  sortMessages();
}

// The conversation the page opens at start is read while the bootstrap is on its way and is
// drawn as soon as its messages arrive; the name, the role's gating, the read mark and the
// thread wait for the bootstrap (completeEarly). When the bootstrap comes first, the opening
// takes that answer instead of asking again.
export var early = null;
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
export function earlyOnScreen() { return !!(early && early.shown && early.id === S.openId); }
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
  var top = 0;
  S.messages.forEach(function (m) { if (!m.thread_root_id && m.id > top) top = m.id; });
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

export function wireMessagePane() {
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
