// The chat bot panel of the chat administration page: channels to offer, bot creation (the
// address, key and secret shown once), each bot's channels with removal, adding a bot to a
// channel and renaming it. Bots are not deleted from here.
import { el, toast } from '../shared/dom.js';
import { request } from '../shared/request.js';

(function () {
  'use strict';
  var panel = document.getElementById('admin-bots');
  if (!panel) return;
  var channels = [];

  function api(url, body) { return body ? request('POST', url, body) : request('GET', url); }
  function channelLabel(c) { return (c.is_private ? '\uD83D\uDD12 ' : '# ') + c.name; }
  function fillChannels(select, withNone) {
    select.innerHTML = '';
    if (withNone) select.appendChild(el('option', '', 'No channel'));
    if (withNone) select.firstChild.value = '0';
    channels.forEach(function (c) {
      var o = el('option', '', channelLabel(c));
      o.value = String(c.id);
      select.appendChild(o);
    });
  }
  function modeSelect() {
    var s = el('select', 'qv-input rounded-md border border-gray-300 px-2 py-1.5 text-sm');
    [['mention', 'Mentions only'], ['all', 'All messages']].forEach(function (m) {
      var o = el('option', '', m[1]);
      o.value = m[0];
      s.appendChild(o);
    });
    return s;
  }

  function renderBots(bots) {
    var list = document.getElementById('admin-bots-list');
    list.innerHTML = '';
    document.getElementById('admin-bots-count').textContent = String(bots.length);
    document.getElementById('admin-bots-empty').classList.toggle('hidden', bots.length > 0);
    bots.forEach(function (b) {
      var li = el('li', 'admin-bot py-4');
      li.dataset.email = b.email;
      var head = el('div', 'flex flex-wrap items-start justify-between gap-3');
      var who = el('div', 'flex min-w-0 items-center gap-3');
      who.appendChild(el('span', 'flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-blue-600 text-xs font-semibold text-white',
        String(b.name || '?').charAt(0).toUpperCase()));
      var names = el('div', 'min-w-0');
      names.appendChild(el('div', 'admin-bot-name truncate font-medium text-gray-900', b.name));
      names.appendChild(el('div', 'truncate font-mono text-xs text-gray-500', b.email));
      who.appendChild(names);
      head.appendChild(who);
      var hook = b.webhook_url
        ? el('span', 'admin-pill-ok max-w-full truncate rounded-full bg-green-100 px-2.5 py-0.5 text-xs font-medium text-green-800', b.webhook_url)
        : el('span', 'admin-pill-idle rounded-full bg-gray-100 px-2.5 py-0.5 text-xs font-medium text-gray-600', 'Waiting for its agent to register a webhook');
      head.appendChild(hook);
      li.appendChild(head);

      var subs = el('ul', 'mt-3 flex flex-wrap gap-2');
      (b.channels || []).forEach(function (c) {
        var chip = el('li', 'admin-bot-channel inline-flex items-center gap-2 rounded-full border border-gray-200 px-3 py-1 text-xs text-gray-700');
        chip.appendChild(el('span', 'font-medium', c.channel_name ? '# ' + c.channel_name : 'Conversation ' + c.conversation_id));
        chip.appendChild(el('span', 'text-gray-500', c.mention_only ? 'mentions' : 'all messages'));
        var remove = el('button', 'text-red-600 hover:underline', 'Remove');
        remove.type = 'button';
        remove.addEventListener('click', function () {
          api('/api/chat/admin/bots/uninvite', { bot_email: b.email, conversation_id: c.conversation_id })
            .then(function () { toast('Removed ' + b.name + ' from the channel'); load(); })
            .catch(function (e) { toast(e.message, 'error'); });
        });
        chip.appendChild(remove);
        subs.appendChild(chip);
      });
      if (!(b.channels || []).length) subs.appendChild(el('li', 'text-xs text-gray-500', 'In no channel yet.'));
      li.appendChild(subs);

      var actions = el('div', 'mt-3 flex flex-wrap items-center gap-2');
      var pick = el('select', 'admin-bot-channels qv-input rounded-md border border-gray-300 px-2 py-1.5 text-sm');
      fillChannels(pick, false);
      var mode = modeSelect();
      var add = el('button', 'qv-secondary-btn', 'Add to channel');
      add.type = 'button';
      add.disabled = channels.length === 0;
      add.addEventListener('click', function () {
        api('/api/chat/admin/bots/invite', { bot_email: b.email, conversation_id: Number(pick.value), mention_only: mode.value === 'mention' })
          .then(function () { toast(b.name + ' added'); load(); })
          .catch(function (e) { toast(e.message, 'error'); });
      });
      var rename = el('input', 'qv-input w-40 rounded-md border border-gray-300 px-2 py-1.5 text-sm');
      rename.placeholder = 'New name';
      rename.maxLength = 64;
      var renameBtn = el('button', 'qv-secondary-btn', 'Rename');
      renameBtn.type = 'button';
      renameBtn.addEventListener('click', function () {
        var name = rename.value.trim();
        if (!name) return;
        api('/api/chat/admin/bots/rename', { bot_email: b.email, name: name })
          .then(function (d) { toast('Renamed: people now mention it as @' + d.name); load(); })
          .catch(function (e) { toast(e.message, 'error'); });
      });
      [pick, mode, add, rename, renameBtn].forEach(function (n) { actions.appendChild(n); });
      li.appendChild(actions);
      list.appendChild(li);
    });
  }

  function load() {
    return api('/api/chat/admin/bots/channels').then(function (d) {
      channels = (d && d.channels) || [];
      fillChannels(panel.querySelector('select[name=channel]'), true);
      return api('/api/chat/admin/bots');
    }).then(function (d) { renderBots((d && d.bots) || []); })
      .catch(function (e) { toast(e.message, 'error'); });
  }

  document.getElementById('admin-bot-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var form = ev.target;
    var status = document.getElementById('admin-bot-status');
    var button = document.getElementById('admin-bot-create');
    button.disabled = true;
    status.textContent = 'Creating…';
    api('/api/chat/admin/bots/create', {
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
