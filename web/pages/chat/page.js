// The chat page's ground in the document: its settings, its elements, local storage per address,
// the notice line, the dialogs' opening and the viewing stamp for the shell and the desktop.

import { S } from './state.js';

export var page = document.getElementById('chat-page');
var data = page ? page.dataset : {};  // main.js starts nothing without the page
export var ME = String(data.email || window.__quorvaneSessionEmail || '').toLowerCase();
export var IS_ADMIN = data.admin === '1';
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

// Local storage, per signed-in address.
var KEY = 'chatUi:' + ME + ':';
export function lsGet(k) { try { return localStorage.getItem(KEY + k); } catch (e) { return null; } }
export function lsSet(k, v) { try { localStorage.setItem(KEY + k, String(v)); } catch (e) {} }
export function lsDel(k) { try { localStorage.removeItem(KEY + k); } catch (e) {} }

var noticeTimer = 0;
export function notice(text) {
  els.notice.textContent = text;
  els.notice.classList.remove('hidden');
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(function () { els.notice.classList.add('hidden'); }, 4500);
}

export function openModal(id) { $(id).classList.remove('hidden'); }
export function closeModal(id) { $(id).classList.add('hidden'); }

export function writeStamp() { if (typeof window.qvWriteChatStamp === 'function') window.qvWriteChatStamp(); }
export function tellDesktop() { if (inDesktop()) window.qvDesktopSetChatViewing(S.openId || 0); }
