// The chat page: the two composers (message and thread reply), drafts and typing notices.

import { S } from './state.js';
import { IS_TOUCH, els, inDesktop, notice } from './page.js';
import { api } from './api.js';
import { grow } from './view.js';
import { addMessage } from './conversation.js';
import { uploadFiles } from './uploads.js';

function postTyping() {
  if (!S.openId || Date.now() - S.lastTypingPost < 2000) return;
  S.lastTypingPost = Date.now();
  api('POST', '/api/chat/typing', { conversation_id: S.openId }).catch(function () {});
}
function sendFrom(input, inThread) {
  var text = input.value.trim();
  if (!text || !S.openId) return;
  var body = { conversation_id: S.openId, body_md: text };
  if (inThread) body.thread_root_id = S.threadRoot;
  var btn = inThread ? els.threadSend : els.send;
  btn.disabled = true;
  api('POST', '/api/chat/messages/send', body).then(function (m) {
    input.value = '';
    grow(input);
    addMessage(m, { own: true });
  }, function (e) { notice(e.message); }).then(function () { btn.disabled = false; input.focus(); });
}
function wireComposer(input, button, inThread) {
  input.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && !e.shiftKey && !IS_TOUCH && !e.isComposing) { e.preventDefault(); sendFrom(input, inThread); }
  });
  input.addEventListener('input', function () { grow(input); postTyping(); });
  button.addEventListener('click', function () { sendFrom(input, inThread); });
  input.addEventListener('paste', function (e) {
    var files = e.clipboardData && e.clipboardData.files;
    if (files && files.length) { e.preventDefault(); uploadFiles(files, input, inThread); }
  });
  var zone = inThread ? els.threadComposer : els.composer;
  zone.addEventListener('dragover', function (e) { if (hasFiles(e)) { e.preventDefault(); zone.classList.add('chat-drop'); } });
  zone.addEventListener('dragleave', function () { zone.classList.remove('chat-drop'); });
  zone.addEventListener('drop', function (e) {
    zone.classList.remove('chat-drop');
    if (!hasFiles(e)) return;
    e.preventDefault();
    // The desktop window uploads dropped files itself and reports them (qv:chat:uploaded).
    if (inDesktop()) { S.dropTarget = inThread ? 'thread' : 'main'; return; }
    uploadFiles(e.dataTransfer.files, input, inThread);
  });
}
function hasFiles(e) { return e.dataTransfer && Array.prototype.indexOf.call(e.dataTransfer.types || [], 'Files') >= 0; }

export function wireComposers() {
  wireComposer(els.input, els.send, false);
  wireComposer(els.threadInput, els.threadSend, true);
}
