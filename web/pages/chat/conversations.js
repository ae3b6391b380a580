// The chat page: the conversation list, its unread counts and the bootstrap that fills it.

import { el as node } from '../shared/dom.js';
import { ME, S, api, els, lsGet, lsSet } from './core.js';
import { openConversation } from './message-pane.js';
import { afterRosterChange } from './live-events.js';

export function conv(id) {
  for (var i = 0; i < S.convs.length; i++) if (S.convs[i].id === id) return S.convs[i];
  return null;
}
export function localPart(email) { var s = String(email || ''); var at = s.indexOf('@'); return at > 0 ? s.slice(0, at) : s; }
export function convLabel(c) {
  if (c.kind === 'dm') {
    var parts = c.participants || [];
    for (var i = 0; i < parts.length; i++) if (String(parts[i].email).toLowerCase() !== ME) return parts[i].email;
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
export function updateTitle() {
  var n = totalUnread();
  document.title = (n > 0 ? '(' + n + ') ' : '') + 'Chat — Quorvane';
}
function sumThreadUnread() {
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

export function renderConvList() {
  if (!S.loaded) return;  // an empty list would read "None yet" before the bootstrap has told it
  var channels = S.convs.filter(function (c) { return c.kind !== 'dm'; })
    .sort(function (a, b) { return String(a.name).localeCompare(String(b.name)); });
  var dms = S.convs.filter(function (c) { return c.kind === 'dm'; })
    .sort(function (a, b) { return (b.last_msg_id || 0) - (a.last_msg_id || 0) || convLabel(a).localeCompare(convLabel(b)); });
  els.convList.textContent = '';
  section('channels', 'Channels', channels);
  section('dms', 'Direct messages', dms);
  updateTitle();
}
function section(key, title, list) {
  var open = lsGet('sec:' + key) !== '0';
  var shown = list.filter(convMatches);
  var head = node('button', 'flex w-full items-center gap-1 rounded-md px-2 py-1.5 text-xs font-semibold uppercase tracking-wide text-gray-500 hover:bg-gray-100');
  head.type = 'button';
  head.setAttribute('aria-expanded', open ? 'true' : 'false');
  head.dataset.section = key;
  head.appendChild(node('span', 'w-3 text-center', open ? '▾' : '▸'));
  head.appendChild(node('span', 'flex-1 text-left', title));
  head.appendChild(node('span', 'font-normal text-gray-400', String(shown.length)));
  var unread = shown.reduce(function (n, c) { return n + (c.unread || 0); }, 0);
  if (!open && unread > 0) head.appendChild(node('span', 'qv-badge', String(unread)));
  head.addEventListener('click', function () { lsSet('sec:' + key, open ? '0' : '1'); renderConvList(); });
  els.convList.appendChild(head);
  if (!open) return;
  var wrap = node('div', 'mb-2 space-y-0.5');
  shown.forEach(function (c) {
    var row = node('button', 'chat-conv flex w-full items-center gap-2 rounded-md px-3 py-1.5 text-left text-sm text-gray-700 hover:bg-gray-100' + (c.id === S.openId ? ' chat-active' : ''));
    row.type = 'button';
    row.dataset.convId = c.id;
    var label = node('span', 'flex-1 truncate' + (c.unread > 0 ? ' font-semibold text-gray-900' : ''), convLabel(c));
    row.appendChild(label);
    var shownUnread = c.id === S.openId && c.__pendingRead ? sumThreadUnread() : (c.unread || 0);
    if (shownUnread > 0) {
      var b = node('span', 'qv-badge chat-conv-unread', String(shownUnread));
      row.appendChild(b);
    }
    wrap.appendChild(row);
  });
  if (!shown.length) wrap.appendChild(node('p', 'px-3 py-1 text-xs text-gray-400', S.term ? 'No matches' : 'None yet'));
  els.convList.appendChild(wrap);
}

var bootstrapTimer = 0, bootstrapLast = 0;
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

export function wireConversations() {
  // One listener for every row: the list is redrawn often and can hold hundreds of rows.
  els.convList.addEventListener('click', function (e) {
    var row = e.target.closest && e.target.closest('[data-conv-id]');
    if (row && els.convList.contains(row)) openConversation(Number(row.dataset.convId));
  });
}
