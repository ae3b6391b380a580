// The chat page's state: the one state object S and what follows from it alone (the
// conversation list's order and unread counts, the roots shown, live messages and drafts, this
// tab's own read marks, upload types). No DOM here: the view and the events build on it, and the
// page's unit tests run it under node.

export var DEFAULT_TYPES = 'png,jpg,jpeg,gif,webp,pdf,txt,md,csv,xls,xlsx,doc,docx,ppt,pptx,zip,rar,7z,json,xml';
export var PALETTE = ['#2563eb', '#db2777', '#059669', '#d97706', '#7c3aed', '#0891b2'];
export var BOT_COLOUR = '#4b5563';
export var THREAD_DEFAULT_WIDTH = 380;
export var ROLE_LABEL = { owner: 'Owner', admin: 'Channel admin', member: 'Member', reply: 'Reply only', view: 'View only' };

// me: the signed-in address, lower case (set at start).
export var S = {
  me: '', loaded: false, convs: [], uploadTypes: '', openId: 0, messages: [], threadUnread: {},
  threadRoot: 0, threadMsgs: [], drafts: {}, term: '', searchResults: null, leftThreads: {},
  typing: {}, lastTypingPost: 0, nearBottom: true, threadNearBottom: true, seenReplies: {}
};

// ---- conversations ----

export function conv(id) {
  for (var i = 0; i < S.convs.length; i++) if (S.convs[i].id === id) return S.convs[i];
  return null;
}
export function localPart(email) { var s = String(email || ''); var at = s.indexOf('@'); return at > 0 ? s.slice(0, at) : s; }
export function convLabel(c) {
  if (c.kind === 'dm') {
    var parts = c.participants || [];
    for (var i = 0; i < parts.length; i++) if (String(parts[i].email).toLowerCase() !== S.me) return parts[i].email;
    return 'Direct message';
  }
  return (c.is_private ? '🔒 ' : '#') + c.name;
}
export function botName(email) {
  var c = conv(S.openId);
  var parts = (c && c.participants) || [];
  for (var i = 0; i < parts.length; i++) if (parts[i].email === email && parts[i].display_name) return parts[i].display_name;
  return localPart(email);
}
export function totalUnread() { return S.convs.reduce(function (n, c) { return n + (c.unread || 0); }, 0); }
export function sumThreadUnread() {
  var n = 0;
  for (var k in S.threadUnread) n += S.threadUnread[k] || 0;
  return n;
}
function convMatches(c) {
  if (!S.term) return true;
  var t = S.term.toLowerCase();
  if (convLabel(c).toLowerCase().indexOf(t) >= 0 || String(c.topic || '').toLowerCase().indexOf(t) >= 0) return true;
  return !!(S.searchResults && S.searchResults.some(function (m) { return m.conversation_id === c.id; }));
}
// The list's two sections: channels by name, direct conversations newest first; each with the
// conversations the search term lets through.
export function listSections() {
  var channels = S.convs.filter(function (c) { return c.kind !== 'dm'; })
    .sort(function (a, b) { return String(a.name).localeCompare(String(b.name)); });
  var dms = S.convs.filter(function (c) { return c.kind === 'dm'; })
    .sort(function (a, b) { return (b.last_msg_id || 0) - (a.last_msg_id || 0) || convLabel(a).localeCompare(convLabel(b)); });
  return [
    { key: 'channels', title: 'Channels', shown: channels.filter(convMatches) },
    { key: 'dms', title: 'Direct messages', shown: dms.filter(convMatches) }
  ];
}
// The badge of a row: while the open conversation's read is on its way, only its threads'
// unread replies count.
export function shownUnread(c) { return c.id === S.openId && c.__pendingRead ? sumThreadUnread() : (c.unread || 0); }

// ---- messages ----

export function isChannel() { var c = conv(S.openId); return c ? c.kind !== 'dm' : S.earlyChannel; }
export function sortMessages() {
  if (isChannel()) {
    S.messages.sort(function (a, b) { return (b.last_activity_id || b.id) - (a.last_activity_id || a.id) || b.id - a.id; });
  } else {
    S.messages.sort(function (a, b) { return a.id - b.id; });
  }
}
// An answer of the messages route: its roots and their unread replies become the open view's.
export function takeMessages(d) {
  S.messages = ((d && d.messages) || []).filter(function (m) { return !m.thread_root_id; });
  S.threadUnread = (d && d.thread_unread) || {};
  sortMessages();
}
// The newest root of the open conversation (0: none), the mark its read posts.
export function newestRoot() {
  var top = 0;
  S.messages.forEach(function (m) { if (!m.thread_root_id && m.id > top) top = m.id; });
  return top;
}
export function idsOf(list) { return list.map(function (m) { return m.id; }).join(','); }

export function matchesTerm(m) { return String(m.body_md || '').toLowerCase().indexOf(S.term.toLowerCase()) >= 0; }
// The roots the search term lets through, each marked when only a reply of its thread matched.
export function visibleRoots() {
  if (!S.term) return S.messages.map(function (m) { delete m.__matchInThread; return m; });
  var threadHits = {};
  (S.searchResults || []).forEach(function (r) { if (r.thread_root_id && matchesTerm(r)) threadHits[r.thread_root_id] = true; });
  return S.messages.filter(function (m) {
    m.__matchInThread = !matchesTerm(m) && !!threadHits[m.id];
    return matchesTerm(m) || m.__matchInThread;
  });
}

// A message that arrived (sent here or by a live event) placed in the open view. Returns whether
// the reader sees it (onScreen), whether the thread pane shows something new (thread) and how the
// roots are to be redrawn (roots: the options of the redraw, null when they stay).
export function placeMessage(m, opts) {
  opts = opts || {};
  var out = { onScreen: false, thread: false, roots: null };
  if (m.conversation_id !== S.openId) return out;
  if (m.thread_root_id) {
    if (S.threadRoot === m.thread_root_id) {
      if (!S.threadMsgs.some(function (x) { return x.id === m.id; })) { S.threadMsgs.push(m); out.thread = true; }
      out.onScreen = true;
    }
    var seen = S.seenReplies[m.id];
    S.seenReplies[m.id] = true;
    var root = S.messages.filter(function (x) { return x.id === m.thread_root_id; })[0];
    if (root) {
      if (opts.replyCount !== undefined) root.reply_count = opts.replyCount;
      else if (!seen) root.reply_count = (root.reply_count || 0) + 1;
      root.last_activity_id = Math.max(root.last_activity_id || root.id, m.id);
      sortMessages();
      out.roots = { keepScroll: !isChannel() };
    }
    return out;
  }
  out.onScreen = true;
  if (!S.messages.some(function (x) { return x.id === m.id; })) {
    S.messages.push(m);
    sortMessages();
    var stick = !isChannel() && (opts.own || S.nearBottom);
    out.roots = { toEdge: stick || (isChannel() && opts.own) };
  }
  return out;
}

// The counts after message m of conversation c arrived by a live event: a bot's draft gives way
// to it, and when the reader does not see it and did not write it, it is unread. Returns the
// root whose thread chip now shows one more unread reply (0: none).
export function countArrival(c, m, onScreen, own) {
  Object.keys(S.drafts).forEach(function (k) { if (S.drafts[k].conv === m.conversation_id && S.drafts[k].bot === m.sender_email) delete S.drafts[k]; });
  c.last_msg_id = Math.max(c.last_msg_id || 0, m.id || 0);
  if (onScreen || own) return 0;
  c.unread = (c.unread || 0) + 1;
  if (m.thread_root_id && c.id === S.openId) {
    S.threadUnread[m.thread_root_id] = (S.threadUnread[m.thread_root_id] || 0) + 1;
    return m.thread_root_id;
  }
  return 0;
}

// A read mark of the account came in (p: the chat_read event). Returns whether the open view's
// thread chips changed.
export function countRead(p, own) {
  var c = conv(p.conversation_id);
  if (!c) return false;
  if (p.unread !== totalUnread()) c.unread = p.conv_unread || 0;
  if (c.id !== S.openId || own) return false;
  if (p.thread_root_id) S.threadUnread[p.thread_root_id] = 0;
  else S.threadUnread = {};
  return true;
}

// ---- bots' streamed drafts ----

function draftKey(p) { return String(p.bot_email || p.email || '') + ':' + String(p.draft_id || p.id || ''); }
// A chunk of a bot's draft: the whole text so far (text) or what follows it (delta).
export function takeChunk(p) {
  var key = draftKey(p);
  var d = S.drafts[key] || { key: key, bot: p.bot_email || p.email || '', conv: p.conversation_id, thread: p.thread_root_id || 0, text: '' };
  if (typeof p.text === 'string') d.text = p.text;
  else if (typeof p.delta === 'string') d.text += p.delta;
  if (p.status !== undefined) d.status = p.status ? String(p.status) : '';
  S.drafts[key] = d;
  return d;
}
// The draft a stream's end closes, gone from S.drafts (undefined when there was none).
export function endDraft(p) {
  var key = draftKey(p);
  var d = S.drafts[key];
  delete S.drafts[key];
  return d;
}
// The open conversation's drafts among its roots.
export function rootDrafts() {
  return Object.keys(S.drafts).map(function (k) { return S.drafts[k]; })
    .filter(function (d) { return d.conv === S.openId && !d.thread; });
}
// The open conversation's drafts in the thread of `root`.
export function threadDrafts(root) {
  return Object.keys(S.drafts).map(function (k) { return S.drafts[k]; })
    .filter(function (d) { return d.conv === S.openId && d.thread && d.thread === root; });
}

// ---- this tab's own read marks ----

// Read marks this tab posted whose chat_read echo has not come back. The echo of a
// conversation's read names no thread, yet the replies behind the chips stay unread: this tab
// keeps its chips, while other tabs of the account follow the echo.
var ownReads = [];
var OWN_READ_MS = 60000;
function readKey(convId, msgId, root) { return [convId || 0, msgId || 0, root || 0].join(':'); }
// Notes a read mark being posted; returns the entry to forget when the post is refused.
export function noteOwnRead(body) {
  var entry = { key: readKey(body.conversation_id, body.msg_id, body.thread_root_id), at: Date.now() };
  ownReads.push(entry);
  return entry;
}
export function forgetOwnRead(entry) {
  var i = ownReads.indexOf(entry);
  if (i >= 0) ownReads.splice(i, 1);
}
// Whether the echo p answers one of this tab's marks (taken off the list when it does).
export function takeOwnRead(p) {
  var now = Date.now(), key = readKey(p.conversation_id, p.msg_id, p.thread_root_id);
  ownReads = ownReads.filter(function (r) { return now - r.at < OWN_READ_MS; });
  for (var i = 0; i < ownReads.length; i++) if (ownReads[i].key === key) { ownReads.splice(i, 1); return true; }
  return false;
}

// ---- people and files ----

export function colourOf(email) {
  var h = 0, s = String(email || '');
  for (var i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) >>> 0;
  return PALETTE[h % 6];
}
export function extensionOf(name) {
  var seg = String(name || '').split('/').pop();
  var dot = seg.lastIndexOf('.');
  return dot < 0 ? '' : seg.slice(dot + 1).toLowerCase();
}
export function uploadAllowed(name) {
  var types = String(S.uploadTypes || '').trim().toLowerCase();
  if (types === '*') return true;
  var ext = extensionOf(name);
  if (!ext) return false;
  return (types || DEFAULT_TYPES).split(',').map(function (s) { return s.trim(); }).indexOf(ext) >= 0;
}
// A composer's text with the reference to uploaded file `id` on a line of its own at the end.
export function withAttachment(text, id) {
  return text + (text && !/\n$/.test(text) ? '\n' : '') + '[attachment:' + id + ']';
}
// The file name a Content-Disposition header gives ('' when none).
export function dispositionName(h) {
  if (!h) return '';
  var star = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(h);
  if (star) { try { return decodeURIComponent(star[1].trim()); } catch (e) {} }
  var plain = /filename\s*=\s*"((?:[^"\\]|\\.)*)"/i.exec(h);
  if (plain) return plain[1].replace(/\\(.)/g, '$1');
  return '';
}
