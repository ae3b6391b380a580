// The chat page's shared ground: the page's settings, its elements, the one state object S,
// local storage per address, the API call, this tab's own read marks, notices and dialogs.

export var page = document.getElementById('chat-page');
var data = page ? page.dataset : {};  // main.js starts nothing without the page
export var ME = String(data.email || window.__quorvaneSessionEmail || '').toLowerCase();
export var IS_ADMIN = data.admin === '1';
export var DEFAULT_TYPES = 'png,jpg,jpeg,gif,webp,pdf,txt,md,csv,xls,xlsx,doc,docx,ppt,pptx,zip,rar,7z,json,xml';
export var PALETTE = ['#2563eb', '#db2777', '#059669', '#d97706', '#7c3aed', '#0891b2'];
export var BOT_COLOUR = '#4b5563';
export var THREAD_DEFAULT_WIDTH = 380;
export var IS_TOUCH = (window.matchMedia && window.matchMedia('(pointer: coarse)').matches) || false;
export var HAS_NATIVE_BRIDGE = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv);
export function inDesktop() { return typeof window.qvDesktopSetChatViewing === 'function'; }

export var $ = function (id) { return document.getElementById(id); };
export var els = {
  convList: $('chat-conv-list'), approvals: $('chat-dm-approvals'), empty: $('chat-empty'), view: $('chat-view'),
  title: $('chat-title'), topic: $('chat-topic'), members: $('chat-members-btn'), leave: $('chat-leave-btn'),
  messages: $('chat-messages'), typing: $('chat-typing'), perm: $('chat-perm-note'), composer: $('chat-composer'),
  input: $('chat-input'), send: $('chat-send-btn'), uploadStatus: $('chat-upload-status'),
  divider: $('chat-thread-divider'), threadPane: $('chat-thread-pane'), threadMessages: $('chat-thread-messages'),
  threadComposer: $('chat-thread-composer'), threadInput: $('chat-thread-input'), threadSend: $('chat-thread-send-btn'),
  threadUploadStatus: $('chat-thread-upload-status'), notice: $('chat-notice')
};

export var S = {
  loaded: false, convs: [], uploadTypes: '', openId: 0, messages: [], threadUnread: {},
  threadRoot: 0, threadMsgs: [], drafts: {}, term: '', searchResults: null, leftThreads: {},
  typing: {}, lastTypingPost: 0, nearBottom: true, threadNearBottom: true, seenReplies: {}
};

// Local storage, per signed-in address.
var KEY = 'chatUi:' + ME + ':';
export function lsGet(k) { try { return localStorage.getItem(KEY + k); } catch (e) { return null; } }
export function lsSet(k, v) { try { localStorage.setItem(KEY + k, String(v)); } catch (e) {} }
export function lsDel(k) { try { localStorage.removeItem(KEY + k); } catch (e) {} }

export function api(method, url, body) {
  var opts = { method: method, credentials: 'same-origin', cache: 'no-store', headers: {} };
  if (body !== undefined) { opts.headers['Content-Type'] = 'application/json'; opts.body = JSON.stringify(body); }
  return fetch(url, opts).then(function (r) {
    if (r.status === 401) { window.location.href = '/login'; throw new Error('signed out'); }
    return r.json().catch(function () { return {}; }).then(function (d) {
      if (!r.ok) { var e = new Error((d && d.error) || ('HTTP ' + r.status)); e.status = r.status; throw e; }
      return d;
    });
  });
}

// Read marks this tab posted whose chat_read echo has not come back. The echo of a
// conversation's read names no thread, yet the replies behind the chips stay unread: this tab
// keeps its chips, while other tabs of the account follow the echo.
var ownReads = [];
var OWN_READ_MS = 60000;
function readKey(convId, msgId, root) { return [convId || 0, msgId || 0, root || 0].join(':'); }
export function postRead(body) {
  var entry = { key: readKey(body.conversation_id, body.msg_id, body.thread_root_id), at: Date.now() };
  ownReads.push(entry);
  return api('POST', '/api/chat/read', body).catch(function (e) {
    // Refused: no echo will come.
    var i = ownReads.indexOf(entry);
    if (i >= 0) ownReads.splice(i, 1);
    throw e;
  });
}
export function takeOwnRead(p) {
  var now = Date.now(), key = readKey(p.conversation_id, p.msg_id, p.thread_root_id);
  ownReads = ownReads.filter(function (r) { return now - r.at < OWN_READ_MS; });
  for (var i = 0; i < ownReads.length; i++) if (ownReads[i].key === key) { ownReads.splice(i, 1); return true; }
  return false;
}

var noticeTimer = 0;
export function notice(text) {
  els.notice.textContent = text;
  els.notice.classList.remove('hidden');
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(function () { els.notice.classList.add('hidden'); }, 4500);
}

export function openModal(id) { $(id).classList.remove('hidden'); }
export function closeModal(id) { $(id).classList.add('hidden'); }

export function wireCore() {
  window.chatNotice = notice;
  document.addEventListener('click', function (e) {
    var c = e.target.closest && e.target.closest('[data-close]');
    if (c) closeModal(c.getAttribute('data-close'));
  });
  document.addEventListener('keydown', function (e) {
    if (e.key !== 'Escape') return;
    ['chat-channel-modal', 'chat-dm-modal', 'chat-members-modal', 'chat-leave-modal'].forEach(function (id) {
      if (!$(id).classList.contains('hidden')) closeModal(id);
    });
  });
}
