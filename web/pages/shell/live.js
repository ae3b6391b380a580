// The live events from the desktop bridge (or the chat page's own stream): badges, the mail
// sidebar, the chat's sound and notifications, the calendar, a lapsed session; the tab's chat
// viewing stamp; and the account's new-mail loop on the server.

import { chatNotificationTitle, chatNotifies, countsAsNewMail, stampShows } from './state.js';
import { authExpiredRedirect, badgeValue, getJSON, scoped, setBadge, setIndicator } from './page.js';
import { refreshBadges } from './badges.js';

var sounds = {};
function playChatSound() {
  var name = window.__quorvaneChatSound;
  if (!name || name === 'off') return;
  try {
    var a = sounds[name] || (sounds[name] = new Audio('/static/sounds/' + name + '.wav'));
    a.currentTime = 0;
    var p = a.play();
    if (p && p.catch) p.catch(function () {});
  } catch (e) {}
}
function viewingConversation(id) {
  try { return stampShows(localStorage.getItem('qvChatViewing'), id, Date.now()); } catch (e) { return false; }
}
// A browser notification for a chat message (the desktop window shows native ones).
function chatNotification(payload) {
  if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv) return;
  if (typeof window.Notification !== 'function' || window.Notification.permission !== 'granted') return;
  var m = payload.message || {};
  var title = chatNotificationTitle(payload);
  try {
    var n = new window.Notification(title, { body: payload.preview || '(message)', tag: 'quorvane-chat-' + payload.conversation_id });
    setTimeout(function () { n.close(); }, 6000);
    n.onclick = function () {
      window.focus();
      n.close();
      if (document.body.dataset.view === 'chat' && window.chatOpenConversation) return window.chatOpenConversation(payload.conversation_id, m.thread_root_id || 0);
      window.location.href = '/chat?conv=' + encodeURIComponent(payload.conversation_id) + (m.thread_root_id ? '&thread=' + encodeURIComponent(m.thread_root_id) : '');
    };
  } catch (e) {}
}
// The account's new-mail loop on the server: started at load (the server answers repeated
// starts idempotently), its state polled every 60 s for the indicator.
export function startSync() {
  // The body is read so that the request ends (see wake-watchdog.js).
  fetch(scoped('/api/sync/start'), { method: 'POST', credentials: 'same-origin' }).then(function (r) {
    if (r.status === 401) authExpiredRedirect();
    return r.text();
  }).catch(function () {});
}
export function pollSyncStatus() {
  getJSON(scoped('/api/sync/status')).then(function (st) {
    setIndicator(!!(st && (st.idleRunning || (st.realtimeSync && st.realtimeSync.active))));
  }).catch(function () {});
}

export function installLive() {
  // The chat viewing stamp: while this tab is visible, the chat page states which conversation
  // is on screen; a page showing none (chat without an open conversation, or any other page)
  // removes only a stamp this tab wrote, so that a chat tab open beside it keeps its own. A
  // hidden tab writes nothing and its stamp ages out.
  var stampTab = Math.random().toString(36).slice(2);
  window.qvWriteChatStamp = function () {
    if (document.visibilityState !== 'visible') return;
    try {
      var open = document.body.dataset.view === 'chat' ? Number(window.__qvChatOpenConversation) || 0 : 0;
      if (open) {
        localStorage.setItem('qvChatViewing', JSON.stringify({ c: open, t: Date.now(), w: stampTab }));
        sessionStorage.setItem('qvChatStampTab', stampTab);
      } else {
        var v = JSON.parse(localStorage.getItem('qvChatViewing') || 'null');
        if (v && v.w && v.w === sessionStorage.getItem('qvChatStampTab')) localStorage.removeItem('qvChatViewing');
      }
    } catch (e) {}
  };
  setInterval(window.qvWriteChatStamp, 10000);
  document.addEventListener('visibilitychange', window.qvWriteChatStamp);
  var connectedOnce = false;
  window.qvSSEHandle = function (type, payload) {
    payload = payload || {};
    switch (type) {
      case 'connected':
        setIndicator(true);
        if (connectedOnce) return;
        connectedOnce = true;
        startSync();
        if (window.qvMailCatchUp) try { window.qvMailCatchUp(); } catch (e) {}
        return;
      case 'disconnected':
        setIndicator(false);
        return;
      case 'new_message':
        window.refreshLabelCounts();
        if (countsAsNewMail(payload)) setBadge('mail', badgeValue('mail') + 1);
        document.dispatchEvent(new CustomEvent('qv:new-message', { detail: payload }));
        return;
      case 'labels_changed':
        document.dispatchEvent(new CustomEvent('qv:labels-changed', { detail: payload }));
        window.refreshLabelCounts();
        refreshBadges();
        return;
      case 'sync_progress':
        window.refreshLabelCounts();
        if (window.qvMailCatchUp) window.qvMailCatchUp();
        return;
      case 'auth_expired':
        authExpiredRedirect();
        return;
      case 'imap_auth_failed':
        if (!payload.email || String(payload.email).toLowerCase() === String(window.__quorvaneSessionEmail).toLowerCase()) window.location.href = '/reauth';
        return;
      case 'calendar_event_changed':
        refreshBadges();
        if (window.calFetchEvents) { clearTimeout(window.__qvCalTimer); window.__qvCalTimer = setTimeout(window.calFetchEvents, 200); }
        return;
      default:
        if (type.indexOf('chat_') === 0) {
          if (type === 'chat_read' && 'unread' in payload) setBadge('chat', payload.unread);
          else if (type !== 'chat_typing') refreshBadges();
          if (type === 'chat_message') {
            if (chatNotifies(payload, window.__quorvaneEmail, window.__quorvaneChatNotifyScope, window.__quorvaneNotifications,
              viewingConversation(payload.conversation_id))) {
              playChatSound();
              chatNotification(payload);
            }
          }
          if (window.chatSSE) try { window.chatSSE(type, payload); } catch (e) {}
        }
    }
  };
  var bridgeTries = 0;
  // Once the bridge is wired, the connected step runs once: indicator, sync start, catch-up.
  (function attachBridge() {
    if (typeof window.qvDesktopInitSSE === 'function') {
      window.qvDesktopInitSSE(window.qvSSEHandle);
      window.qvSSEHandle('connected', {});
      return;
    }
    if (++bridgeTries > 200) {
      if (window.QV_DESKTOP && window.qvDesktopExpected) console.warn('[qv-desktop] desktop SSE bridge script never loaded');
      return;
    }
    setTimeout(attachBridge, 50);
  })();
}
