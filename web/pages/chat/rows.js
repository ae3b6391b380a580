// The chat page's rows: one message or streaming draft, its time, sender and author colour. A
// root's clicks (its thread chip, the row) are handled once for the pane by conversation.js.

import { el as node } from '../shared/dom.js';
import { BOT_COLOUR, S, botName, colourOf, localPart } from './state.js';
import { IS_TOUCH } from './page.js';

var MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
function clock(d) {
  var h = d.getHours(), m = d.getMinutes();
  return ((h % 12) || 12) + ':' + (m < 10 ? '0' : '') + m + ' ' + (h < 12 ? 'AM' : 'PM');
}
function when(ts) {
  var d = new Date(ts);
  if (isNaN(d.getTime())) return '';
  var now = new Date();
  if (d.toDateString() === now.toDateString()) return clock(d);
  return MONTHS[d.getMonth()] + ' ' + d.getDate() + ', ' + clock(d);
}
function isBot(m) { return m.sender_kind === 'bot'; }
function senderLabel(m) { return isBot(m) ? botName(m.sender_email) : localPart(m.sender_email); }

export function messageRow(m, inThread) {
  var row = node('div', 'chat-row group flex gap-3 rounded-lg px-2 py-2');
  row.dataset.id = m.id;
  var name = senderLabel(m);
  var colour = isBot(m) ? BOT_COLOUR : colourOf(m.sender_email);
  var avatar = node('span', 'mt-0.5 flex h-8 w-8 shrink-0 items-center justify-center rounded-full text-xs font-semibold text-white', (name.charAt(0) || '?').toUpperCase());
  avatar.style.backgroundColor = colour;
  row.appendChild(avatar);
  var main = node('div', 'min-w-0 flex-1');
  var head = node('div', 'flex flex-wrap items-baseline gap-x-2');
  var who = node('span', 'text-sm font-semibold', name);
  who.style.color = colour;
  head.appendChild(who);
  if (isBot(m)) head.appendChild(node('span', 'rounded bg-gray-200 px-1 text-[10px] font-bold text-gray-700', 'BOT'));
  var t = node('time', 'text-xs text-gray-400', when(m.created_at));
  t.title = new Date(m.created_at).toLocaleString();
  head.appendChild(t);
  if (m.edited_at) head.appendChild(node('span', 'text-xs text-gray-400', '(edited)'));
  main.appendChild(head);
  var body = node('div', 'chat-body text-sm text-gray-800');
  if (m.deleted_at) {
    body.classList.add('italic', 'text-gray-400');
    body.textContent = 'message deleted';
  } else if (m.body_html && m.body_html.trim()) {
    body.innerHTML = m.body_html;  // stored, cleaned by the server
  } else {
    body.classList.add('whitespace-pre-wrap');
    body.textContent = m.body_md || '';
  }
  main.appendChild(body);
  if (!inThread && !m.thread_root_id) {
    var chip = node('button', 'chat-thread-chip mt-1 text-xs text-gray-500 hover:text-blue-600');
    chip.type = 'button';
    var unread = S.threadUnread[m.id] || 0;
    var replies = m.reply_count || 0;
    if (unread > 0) {
      chip.classList.add('chat-unread-chip');
      chip.textContent = unread + (unread === 1 ? ' new reply' : ' new replies');
    } else if (replies > 0) {
      chip.textContent = replies + (replies === 1 ? ' reply' : ' replies');
    } else {
      chip.textContent = 'Reply in thread';
      chip.classList.add('opacity-0', 'group-hover:opacity-100', 'focus:opacity-100');
      if (IS_TOUCH) chip.classList.remove('opacity-0');
    }
    main.appendChild(chip);
    if (m.__matchInThread) main.appendChild(node('span', 'ml-2 rounded bg-amber-100 px-1.5 text-[10px] font-semibold text-amber-800', 'match in thread'));
  }
  row.appendChild(main);
  return row;
}

export function draftRow(d) {
  var row = node('div', 'chat-row chat-draft flex gap-3 rounded-lg px-2 py-2 opacity-80');
  row.dataset.draft = d.key;
  var avatar = node('span', 'mt-0.5 flex h-8 w-8 shrink-0 items-center justify-center rounded-full text-xs font-semibold text-white', (localPart(d.bot).charAt(0) || '?').toUpperCase());
  avatar.style.backgroundColor = BOT_COLOUR;
  row.appendChild(avatar);
  var main = node('div', 'min-w-0 flex-1');
  var head = node('div', 'flex flex-wrap items-baseline gap-x-2');
  head.appendChild(node('span', 'text-sm font-semibold', localPart(d.bot)));
  head.appendChild(node('span', 'rounded bg-gray-200 px-1 text-[10px] font-bold text-gray-700', 'BOT'));
  head.appendChild(node('span', 'text-xs italic text-gray-400', 'is writing…'));
  main.appendChild(head);
  if (d.status) main.appendChild(node('div', 'text-xs text-gray-500', d.status));
  main.appendChild(node('div', 'chat-body whitespace-pre-wrap text-sm text-gray-800', d.text || ''));
  row.appendChild(main);
  return row;
}
