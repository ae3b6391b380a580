// The chat page: the dialogs for a new channel, a direct conversation and leaving, and the
// closing of any dialog.

import { S, conv, convLabel } from './state.js';
import { $, closeModal, els, notice, openModal } from './page.js';
import { api } from './api.js';
import { closeConversation, loadBootstrap, openConversation } from './conversation.js';
import { peoplePicker } from './members.js';

var dmTarget = '';
var dmSearch = null;  // the people picker, set up by wireDialogs

export function wireDialogs() {
  $('chat-new-channel-btn').addEventListener('click', function () {
    $('chat-channel-name').value = '';
    $('chat-channel-topic').value = '';
    $('chat-channel-private').checked = false;
    $('chat-channel-error').classList.add('hidden');
    openModal('chat-channel-modal');
    $('chat-channel-name').focus();
  });
  $('chat-channel-create').addEventListener('click', function () {
    var name = $('chat-channel-name').value.trim();
    var err = $('chat-channel-error');
    if (!name) { err.textContent = 'A channel needs a name.'; err.classList.remove('hidden'); return; }
    api('POST', '/api/chat/channels/create', { name: name, topic: $('chat-channel-topic').value.trim(), is_private: $('chat-channel-private').checked })
      .then(function (d) {
        closeModal('chat-channel-modal');
        return loadBootstrap().then(function () { openConversation(d.id); });
      }, function (e) { err.textContent = e.message; err.classList.remove('hidden'); });
  });
  $('chat-channel-name').addEventListener('keydown', function (e) { if (e.key === 'Enter') $('chat-channel-create').click(); });

  dmSearch = peoplePicker($('chat-dm-search'), $('chat-dm-suggestions'), function (q) { return '/api/chat/dm/users?q=' + encodeURIComponent(q); },
    function (email) { dmTarget = email; $('chat-dm-request').disabled = false; });
  $('chat-new-dm-btn').addEventListener('click', function () {
    dmTarget = '';
    $('chat-dm-search').value = '';
    $('chat-dm-request').disabled = true;
    $('chat-dm-error').classList.add('hidden');
    openModal('chat-dm-modal');
    $('chat-dm-search').focus();
    dmSearch();
  });
  $('chat-dm-request').addEventListener('click', function () {
    if (!dmTarget) return;
    api('POST', '/api/chat/dm/request', { target: dmTarget }).then(function (d) {
      closeModal('chat-dm-modal');
      return loadBootstrap().then(function () { if (d.conversation_id) openConversation(d.conversation_id); });
    }, function (e) { var err = $('chat-dm-error'); err.textContent = e.message; err.classList.remove('hidden'); });
  });
  els.leave.addEventListener('click', function () {
    var c = conv(S.openId);
    if (!c) return;
    $('chat-leave-text').textContent = 'Leave ' + convLabel(c) + '?' + (c.is_private ? ' You will need an invitation to come back.' : '');
    openModal('chat-leave-modal');
  });
  $('chat-leave-confirm').addEventListener('click', function () {
    var id = S.openId;
    api('POST', '/api/chat/channels/leave', { conversation_id: id }).then(function () {
      closeModal('chat-leave-modal');
      closeConversation();
      return loadBootstrap();
    }, function (e) { closeModal('chat-leave-modal'); notice(e.message); });
  });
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
