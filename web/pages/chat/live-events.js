// The chat page: adding sent messages and the live chat events (messages, reads, typing,
// conversation changes).

import { $, HAS_NATIVE_BRIDGE, ME, S, els, notice, postRead, takeOwnRead } from './core.js';
import { conv, localPart, refreshList, renderConvList, totalUnread } from './conversations.js';
import { applyGating, closeConversation, earlyOnScreen, isChannel, renderMessages, sortMessages } from './message-pane.js';
import { markThreadRead, renderThread, updateChip } from './threads.js';
import { catchUp } from './catch-up.js';
import { loadApprovals, loadMembers } from './dialogs.js';

export function addMessage(m, opts) {
  opts = opts || {};
  if (m.conversation_id !== S.openId) return false;
  if (m.thread_root_id) {
    var shown = false;
    if (S.threadRoot === m.thread_root_id) {
      if (!S.threadMsgs.some(function (x) { return x.id === m.id; })) { S.threadMsgs.push(m); renderThread(); }
      shown = true;
    }
    var seen = S.seenReplies[m.id];
    S.seenReplies[m.id] = true;
    var root = S.messages.filter(function (x) { return x.id === m.thread_root_id; })[0];
    if (root) {
      if (opts.replyCount !== undefined) root.reply_count = opts.replyCount;
      else if (!seen) root.reply_count = (root.reply_count || 0) + 1;
      root.last_activity_id = Math.max(root.last_activity_id || root.id, m.id);
      sortMessages();
      renderMessages({ keepScroll: !isChannel() });
    }
    return shown;
  }
  if (!S.messages.some(function (x) { return x.id === m.id; })) {
    S.messages.push(m);
    sortMessages();
    var stick = !isChannel() && (opts.own || S.nearBottom);
    renderMessages({ toEdge: stick || (isChannel() && opts.own) });
  }
  return true;
}

function onChatMessage(p) {
  var m = p.message || {};
  var c = conv(p.conversation_id);
  if (!c) { refreshList(); return; }
  var own = String(m.sender_email || '').toLowerCase() === ME;
  var onScreen = addMessage(m, { replyCount: p.reply_count, own: own });
  // A committed bot draft gives way to the real message.
  Object.keys(S.drafts).forEach(function (k) { if (S.drafts[k].conv === m.conversation_id && S.drafts[k].bot === m.sender_email) delete S.drafts[k]; });
  c.last_msg_id = Math.max(c.last_msg_id || 0, m.id || 0);
  if (!onScreen) {
    if (!own) {
      c.unread = (c.unread || 0) + 1;
      if (m.thread_root_id && c.id === S.openId) {
        S.threadUnread[m.thread_root_id] = (S.threadUnread[m.thread_root_id] || 0) + 1;
        updateChip(m.thread_root_id);
      }
    }
  } else if (!own) {
    if (m.thread_root_id) markThreadRead();
    else postRead({ conversation_id: c.id, msg_id: m.id }).then(function (d) { c.unread = d.conv_unread || 0; renderConvList(); }, function () {});
  }
  if (m.sender_email && S.typing[m.sender_email]) { clearTimeout(S.typing[m.sender_email].timer); delete S.typing[m.sender_email]; renderTyping(); }
  renderConvList();
}

function onChatRead(p) {
  var own = takeOwnRead(p);
  var c = conv(p.conversation_id);
  if (!c) return;
  if (p.unread !== totalUnread()) c.unread = p.conv_unread || 0;
  if (c.id === S.openId && !own) {
    if (p.thread_root_id) S.threadUnread[p.thread_root_id] = 0;
    else S.threadUnread = {};
    renderMessages({ keepScroll: true });
  }
  renderConvList();
}

export function renderTyping() {
  var parts = Object.keys(S.typing).map(function (k) {
    var t = S.typing[k];
    return localPart(k) + (t.status ? ' · ' + t.status : ' is typing…');
  });
  els.typing.textContent = parts.join('  ');
}
function onTyping(p) {
  if (p.conversation_id !== S.openId || !p.email || String(p.email).toLowerCase() === ME) return;
  var prev = S.typing[p.email];
  if (prev) clearTimeout(prev.timer);
  var entry = { status: p.status ? String(p.status) : '' };
  entry.timer = setTimeout(function () { delete S.typing[p.email]; renderTyping(); }, 3500);
  S.typing[p.email] = entry;
  renderTyping();
}

export function afterRosterChange() {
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
function onConversation(p) {
  if (p.action === 'members_changed' || !conv(p.conversation_id)) refreshList();
}

function draftKey(p) { return String(p.bot_email || p.email || '') + ':' + String(p.draft_id || p.id || ''); }
function onStreamChunk(p) {
  var key = draftKey(p);
  var d = S.drafts[key] || { key: key, bot: p.bot_email || p.email || '', conv: p.conversation_id, thread: p.thread_root_id || 0, text: '' };
  if (typeof p.text === 'string') d.text = p.text;
  else if (typeof p.delta === 'string') d.text += p.delta;
  if (p.status !== undefined) d.status = p.status ? String(p.status) : '';
  S.drafts[key] = d;
  if (d.conv !== S.openId) return;
  if (d.thread) { if (d.thread === S.threadRoot) renderThread(); } else renderMessages({ keepScroll: true });
}
function onStreamEnd(p) {
  var key = draftKey(p);
  var d = S.drafts[key];
  delete S.drafts[key];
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
