// The shell's pure logic: badge numbers, the mail search's address, whether another tab shows
// a conversation, and when a chat message notifies. No DOM here: the page's unit tests run it
// under node.

// Badges: nothing below 1, the number up to 99, "99+" above.
export function badgeText(n) { return n > 99 ? '99+' : String(n); }
// A badge's number back from its text ("99+" counts as 100; a hidden badge as 0).
export function badgeNumber(text, hidden) {
  if (hidden) return 0;
  return text === '99+' ? 100 : Number(text) || 0;
}

// The mail list a search shows, from the page at `path` (the account's inbox when not a mailbox
// page): an open message's label, with the query and the sort kept.
export function mailSearchURL(path, email, q, sort) {
  if (path.indexOf('/mailbox/') !== 0) path = '/mailbox/' + encodeURIComponent(email) + '/inbox';
  path = path.split('/').slice(0, 4).join('/');
  var params = new URLSearchParams();
  if (q) params.set('q', q);
  if (sort) params.set('sort', sort);
  var s = params.toString();
  return path + (s ? '?' + s : '');
}

// Whether the viewing stamp (qvChatViewing's text) says a tab shows conversation id now.
export function stampShows(stampText, id, now) {
  try {
    var v = JSON.parse(stampText || 'null');
    return !!(v && v.c === id && now - v.t < 25000);
  } catch (e) { return false; }
}

// Whether a new mail event adds one to the mail badge: unread, not spam, not archived, in the inbox.
export function countsAsNewMail(payload) {
  var labels = payload.labels || [];
  var inInbox = labels.some(function (l) { return l && l.slug === 'inbox'; });
  return !payload.isRead && !payload.isSpam && !payload.isArchived && inInbox;
}

// Whether a chat message notifies: notifications on, not one's own, in scope (a 'dm' scope lets
// direct messages only), and no tab showing its conversation.
export function chatNotifies(payload, me, scope, notifications, shown) {
  var m = payload.message || {};
  var own = m.sender_email === me;
  var scopeSkip = scope === 'dm' && payload.kind !== 'dm';
  return notifications !== false && !own && !scopeSkip && !shown;
}
export function chatNotificationTitle(payload) {
  return payload.kind === 'dm' ? String(payload.sender_name || '') : String(payload.sender_name || '') + ' · #' + String(payload.conv_name || '');
}
