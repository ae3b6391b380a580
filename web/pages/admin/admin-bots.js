// The chat bot panel of the chat administration page: channels to offer, bot creation (the
// address, key and secret shown once), each bot's channels with removal, adding a bot to a
// channel and renaming it. Bots are not deleted from here.
//
// Bundled into js/admin-bots.js by scripts/build-pages.sh: bots-view.js draws; this module holds
// what the panel's buttons do.
import { toast } from '../shared/dom.js';
import { request } from '../shared/request.js';
import { fillChannels, renderBots } from './bots-view.js';

(function () {
  'use strict';
  var panel = document.getElementById('admin-bots');
  if (!panel) return;
  var channels = [];

  function post(url, body) { return request('POST', url, body); }
  var ON = {
    uninvite: function (b, c) {
      post('/api/chat/admin/bots/uninvite', { bot_email: b.email, conversation_id: c.conversation_id })
        .then(function () { toast('Removed ' + b.name + ' from the channel'); load(); })
        .catch(function (e) { toast(e.message, 'error'); });
    },
    invite: function (b, conversationID, mentionOnly) {
      post('/api/chat/admin/bots/invite', { bot_email: b.email, conversation_id: conversationID, mention_only: mentionOnly })
        .then(function () { toast(b.name + ' added'); load(); })
        .catch(function (e) { toast(e.message, 'error'); });
    },
    rename: function (b, name) {
      post('/api/chat/admin/bots/rename', { bot_email: b.email, name: name })
        .then(function (d) { toast('Renamed: people now mention it as @' + d.name); load(); })
        .catch(function (e) { toast(e.message, 'error'); });
    }
  };

  function load() {
    return request('GET', '/api/chat/admin/bots/channels').then(function (d) {
      channels = (d && d.channels) || [];
      fillChannels(panel.querySelector('select[name=channel]'), true, channels);
      return request('GET', '/api/chat/admin/bots');
    }).then(function (d) { renderBots((d && d.bots) || [], channels, ON); })
      .catch(function (e) { toast(e.message, 'error'); });
  }

  document.getElementById('admin-bot-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var form = ev.target;
    var status = document.getElementById('admin-bot-status');
    var button = document.getElementById('admin-bot-create');
    button.disabled = true;
    status.textContent = 'Creating…';
    post('/api/chat/admin/bots/create', {
      name: form.elements['name'].value.trim(),
      invite_conversation_id: Number(form.elements['channel'].value) || 0,
      mention_only: form.elements['mode'].value === 'mention'
    }).then(function (d) {
      document.getElementById('admin-bot-created-email').textContent = d.bot_email;
      document.getElementById('admin-bot-created-key').textContent = d.api_key;
      document.getElementById('admin-bot-created-secret').textContent = d.webhook_secret;
      document.getElementById('admin-bot-created').classList.remove('hidden');
      status.textContent = '';
      form.reset();
      return load();
    }).catch(function (e) { status.textContent = e.message; })
      .then(function () { button.disabled = false; });
  });

  load();
})();
