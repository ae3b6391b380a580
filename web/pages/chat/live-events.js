// The chat page: the live chat events (messages, reads, typing, conversation changes, bots'
// drafts), the page's own event stream in a plain browser, and catching up when the tab comes
// back.

import { S, conv, countArrival, countRead, endDraft, takeChunk, takeOwnRead } from './state.js';
import { HAS_NATIVE_BRIDGE, IS_TOUCH, inDesktop, tellDesktop, writeStamp } from './page.js';
import { postRead } from './api.js';
import { renderConvList, renderMessages, renderThread, renderTyping, updateChip } from './view.js';
import { markThreadRead } from './threads.js';
import { addMessage, catchUp, refreshList } from './conversation.js';
import { loadApprovals } from './members.js';

function onChatMessage(p) {
  var m = p.message || {};
  var c = conv(p.conversation_id);
  if (!c) { refreshList(); return; }
  var own = String(m.sender_email || '').toLowerCase() === S.me;
  var onScreen = addMessage(m, { replyCount: p.reply_count, own: own });
  var chip = countArrival(c, m, onScreen, own);
  if (chip) updateChip(chip);
  if (onScreen && !own) {
    if (m.thread_root_id) markThreadRead();
    else postRead({ conversation_id: c.id, msg_id: m.id }).then(function (d) { c.unread = d.conv_unread || 0; renderConvList(); }, function () {});
  }
  if (m.sender_email && S.typing[m.sender_email]) { clearTimeout(S.typing[m.sender_email].timer); delete S.typing[m.sender_email]; renderTyping(); }
  renderConvList();
}

function onChatRead(p) {
  var own = takeOwnRead(p);
  if (!conv(p.conversation_id)) return;
  if (countRead(p, own)) renderMessages({ keepScroll: true });
  renderConvList();
}

function onTyping(p) {
  if (p.conversation_id !== S.openId || !p.email || String(p.email).toLowerCase() === S.me) return;
  var prev = S.typing[p.email];
  if (prev) clearTimeout(prev.timer);
  var entry = { status: p.status ? String(p.status) : '' };
  entry.timer = setTimeout(function () { delete S.typing[p.email]; renderTyping(); }, 3500);
  S.typing[p.email] = entry;
  renderTyping();
}

function onConversation(p) {
  if (p.action === 'members_changed' || !conv(p.conversation_id)) refreshList();
}

function onStreamChunk(p) {
  var d = takeChunk(p);
  if (d.conv !== S.openId) return;
  if (d.thread) { if (d.thread === S.threadRoot) renderThread(); } else renderMessages({ keepScroll: true });
}
function onStreamEnd(p) {
  var d = endDraft(p);
  if (!d || d.conv !== S.openId) return;
  if (d.thread) renderThread(); else renderMessages({ keepScroll: true });
}

// A plain browser has no desktop bridge: the page holds the account's event stream itself.
export function openEventStream() {
  if (HAS_NATIVE_BRIDGE || typeof window.EventSource !== 'function') return;
  var es = new EventSource('/api/events');
  var types = ['connected', 'chat_message', 'chat_read', 'chat_typing', 'chat_conversation', 'chat_stream_chunk', 'chat_stream_end', 'chat_dm_request', 'auth_expired'];
  types.forEach(function (t) {
    es.addEventListener(t, function (e) {
      var data = null;
      try { data = JSON.parse(e.data); } catch (x) {}
      if (typeof window.qvSSEHandle === 'function') window.qvSSEHandle(t, data || {});
      else if (t.indexOf('chat_') === 0) window.chatSSE(t, data);
    });
  });
  es.addEventListener('open', function () { catchUp(); });
}

export function wireLiveEvents() {
  window.chatSSE = function (type, p) {
    if (!S.loaded || !p) return;
    switch (type) {
      case 'chat_message': return onChatMessage(p);
      case 'chat_read': return onChatRead(p);
      case 'chat_typing': return onTyping(p);
      case 'chat_conversation': return onConversation(p);
      case 'chat_stream_chunk': return onStreamChunk(p);
      case 'chat_stream_end': return onStreamEnd(p);
      case 'chat_dm_request': return loadApprovals();
    }
  };
}

var catchTimer = 0;
function catchUpSoon() { clearTimeout(catchTimer); catchTimer = setTimeout(function () { catchUp(); refreshList(); }, 300); }

export function wireCatchUp() {
  document.addEventListener('visibilitychange', function () { if (document.visibilityState === 'visible') catchUpSoon(); writeStamp(); });
  window.addEventListener('focus', catchUpSoon);
  window.addEventListener('pageshow', function (e) { if (e.persisted) catchUpSoon(); });
  if (IS_TOUCH || inDesktop()) setInterval(function () { if (document.visibilityState === 'visible') catchUp(); }, 15000);
  setInterval(function () { if (document.visibilityState === 'visible') tellDesktop(); }, 20000);
}
