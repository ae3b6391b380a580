// The chat bot panel's view: the channel choices and the list of bots with their channels.

import { el } from '../shared/dom.js';
import { channelLabel } from './state.js';

// The channel choices into select (with "No channel" first when withNone).
export function fillChannels(select, withNone, channels) {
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

// The bots' list; `on` handles a channel's Remove (uninvite(bot, channel)), Add to channel
// (invite(bot, conversation id, mention only)) and Rename (rename(bot, name)).
export function renderBots(bots, channels, on) {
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
      remove.addEventListener('click', function () { on.uninvite(b, c); });
      chip.appendChild(remove);
      subs.appendChild(chip);
    });
    if (!(b.channels || []).length) subs.appendChild(el('li', 'text-xs text-gray-500', 'In no channel yet.'));
    li.appendChild(subs);

    var actions = el('div', 'mt-3 flex flex-wrap items-center gap-2');
    var pick = el('select', 'admin-bot-channels qv-input rounded-md border border-gray-300 px-2 py-1.5 text-sm');
    fillChannels(pick, false, channels);
    var mode = modeSelect();
    var add = el('button', 'qv-secondary-btn', 'Add to channel');
    add.type = 'button';
    add.disabled = channels.length === 0;
    add.addEventListener('click', function () { on.invite(b, Number(pick.value), mode.value === 'mention'); });
    var rename = el('input', 'qv-input w-40 rounded-md border border-gray-300 px-2 py-1.5 text-sm');
    rename.placeholder = 'New name';
    rename.maxLength = 64;
    var renameBtn = el('button', 'qv-secondary-btn', 'Rename');
    renameBtn.type = 'button';
    renameBtn.addEventListener('click', function () {
      var name = rename.value.trim();
      if (!name) return;
      on.rename(b, name);
    });
    [pick, mode, add, rename, renameBtn].forEach(function (n) { actions.appendChild(n); });
    li.appendChild(actions);
    list.appendChild(li);
  });
}
