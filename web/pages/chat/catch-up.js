// The chat page: catching up after the tab comes back, and the viewing stamp for the shell and
// the desktop.

import { IS_TOUCH, S, inDesktop } from './core.js';
import { refreshList } from './conversations.js';
import { fetchMessages, markConversationRead, renderMessages, sortMessages } from './message-pane.js';
import { markThreadRead, renderThread } from './threads.js';

function idsOf(list) { return list.map(function (m) { return m.id; }).join(','); }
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
var catchTimer = 0;
function catchUpSoon() { clearTimeout(catchTimer); catchTimer = setTimeout(function () { catchUp(); refreshList(); }, 300); }

export function writeStamp() { if (typeof window.qvWriteChatStamp === 'function') window.qvWriteChatStamp(); }
export function tellDesktop() { if (inDesktop()) window.qvDesktopSetChatViewing(S.openId || 0); }

export function wireCatchUp() {
  document.addEventListener('visibilitychange', function () { if (document.visibilityState === 'visible') catchUpSoon(); writeStamp(); });
  window.addEventListener('focus', catchUpSoon);
  window.addEventListener('pageshow', function (e) { if (e.persisted) catchUpSoon(); });
  if (IS_TOUCH || inDesktop()) setInterval(function () { if (document.visibilityState === 'visible') catchUp(); }, 15000);
  setInterval(function () { if (document.visibilityState === 'visible') tellDesktop(); }, 20000);
}
