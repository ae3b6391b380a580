// The chat page's view: the conversation list, the message pane, the thread pane, the typing
// line and the search highlight, drawn from the state. Nothing here asks the server.

import { el as node } from '../shared/dom.js';
import { S, conv, convLabel, isChannel, listSections, matchesTerm, rootDrafts, shownUnread, threadDrafts, totalUnread, localPart, visibleRoots } from './state.js';
import { IS_ADMIN, els, lsGet, lsSet, page } from './page.js';
import { draftRow, messageRow } from './rows.js';

export function updateTitle() {
  var n = totalUnread();
  document.title = (n > 0 ? '(' + n + ') ' : '') + 'Chat — Quorvane';
}

export function renderConvList() {
  if (!S.loaded) return;  // an empty list would read "None yet" before the bootstrap has told it
  els.convList.textContent = '';
  listSections().forEach(section);
  updateTitle();
}
function section(sec) {
  var key = sec.key, shown = sec.shown;
  var open = lsGet('sec:' + key) !== '0';
  var head = node('button', 'flex w-full items-center gap-1 rounded-md px-2 py-1.5 text-xs font-semibold uppercase tracking-wide text-gray-500 hover:bg-gray-100');
  head.type = 'button';
  head.setAttribute('aria-expanded', open ? 'true' : 'false');
  head.dataset.section = key;
  head.appendChild(node('span', 'w-3 text-center', open ? '▾' : '▸'));
  head.appendChild(node('span', 'flex-1 text-left', sec.title));
  head.appendChild(node('span', 'font-normal text-gray-400', String(shown.length)));
  var unread = shown.reduce(function (n, c) { return n + (c.unread || 0); }, 0);
  if (!open && unread > 0) head.appendChild(node('span', 'qv-badge', String(unread)));
  head.addEventListener('click', function () { lsSet('sec:' + key, open ? '0' : '1'); renderConvList(); });
  els.convList.appendChild(head);
  if (!open) return;
  var wrap = node('div', 'mb-2 space-y-0.5');
  shown.forEach(function (c) {
    var row = node('button', 'chat-conv flex w-full items-center gap-2 rounded-md px-3 py-1.5 text-left text-sm text-gray-700 hover:bg-gray-100' + (c.id === S.openId ? ' chat-active' : ''));
    row.type = 'button';
    row.dataset.convId = c.id;
    var label = node('span', 'flex-1 truncate' + (c.unread > 0 ? ' font-semibold text-gray-900' : ''), convLabel(c));
    row.appendChild(label);
    var n = shownUnread(c);
    if (n > 0) {
      var b = node('span', 'qv-badge chat-conv-unread', String(n));
      row.appendChild(b);
    }
    wrap.appendChild(row);
  });
  if (!shown.length) wrap.appendChild(node('p', 'px-3 py-1 text-xs text-gray-400', S.term ? 'No matches' : 'None yet'));
  els.convList.appendChild(wrap);
}

export function nearBottom(el) { return el.scrollHeight - el.scrollTop - el.clientHeight < 120; }
export function renderMessages(opts) {
  opts = opts || {};
  var pane = els.messages;
  var anchor = null, anchorTop = 0;
  if (opts.keepScroll) {
    var rows = pane.querySelectorAll('.chat-row');
    for (var i = 0; i < rows.length; i++) {
      if (rows[i].offsetTop + rows[i].offsetHeight > pane.scrollTop) { anchor = rows[i].dataset.id; anchorTop = rows[i].offsetTop - pane.scrollTop; break; }
    }
  }
  var stick = !isChannel() && (opts.toEdge || nearBottom(pane));
  pane.textContent = '';
  var list = visibleRoots();
  var drafts = rootDrafts();
  if (isChannel()) drafts.forEach(function (d) { pane.appendChild(draftRow(d)); });
  list.forEach(function (m) { pane.appendChild(messageRow(m, false)); });
  if (!isChannel()) drafts.forEach(function (d) { pane.appendChild(draftRow(d)); });
  if (!list.length && !drafts.length) {
    pane.appendChild(node('p', 'py-10 text-center text-sm text-gray-400', S.term ? 'No messages match your search' : 'No messages yet. Say hello!'));
  }
  highlight(pane);
  if (anchor) {
    var again = pane.querySelector('.chat-row[data-id="' + anchor + '"]');
    if (again) { pane.scrollTop = again.offsetTop - anchorTop; return; }
  }
  if (isChannel()) { if (opts.toEdge) pane.scrollTop = 0; } else if (stick) pane.scrollTop = pane.scrollHeight;
  S.nearBottom = nearBottom(pane);
}

export function renderThread() {
  var pane = els.threadMessages;
  var stick = nearBottom(pane);
  pane.textContent = '';
  var msgs = S.threadMsgs;
  if (S.term) msgs = msgs.filter(function (m, i) { return i === 0 || matchesTerm(m); });
  msgs.forEach(function (m, i) {
    var row = messageRow(m, true);
    if (i === 0) row.classList.add('border-b', 'border-gray-100', 'pb-3', 'mb-2');
    pane.appendChild(row);
  });
  threadDrafts(S.threadRoot).forEach(function (d) { pane.appendChild(draftRow(d)); });
  highlight(pane);
  if (stick || S.__threadJustOpened) pane.scrollTop = pane.scrollHeight;
  S.__threadJustOpened = false;
}
export function showThreadPane(on) {
  els.threadPane.classList.toggle('hidden', !on);
  els.threadPane.classList.toggle('flex', on);
  els.divider.classList.toggle('hidden', !on);
}
// Redraws the root rootId, whose thread chip changed.
export function updateChip(rootId) {
  var row = els.messages.querySelector('.chat-row[data-id="' + rootId + '"]');
  var m = S.messages.filter(function (x) { return x.id === rootId; })[0];
  if (!row || !m) return;
  row.parentNode.replaceChild(messageRow(m, false), row);
  highlight(els.messages);
}

// Without the conversation's entry (the start's view before the bootstrap) nothing that needs
// the name or the role is offered yet.
export function applyGating() {
  var c = conv(S.openId);
  if (!c) {
    els.title.textContent = '';
    els.topic.classList.add('hidden');
    [els.leave, els.members, els.composer, els.perm, els.threadComposer].forEach(function (el) { el.classList.add('hidden'); });
    return;
  }
  els.title.textContent = convLabel(c);
  els.topic.textContent = c.topic || '';
  els.topic.classList.toggle('hidden', !c.topic);
  var channel = c.kind !== 'dm';
  els.leave.classList.toggle('hidden', !channel || !c.is_member);
  els.members.classList.toggle('hidden', !channel || !c.is_member);
  var role = c.my_role || '';
  var gated = channel && !IS_ADMIN;
  var note = '';
  if (gated && role === 'view') note = 'You have view-only access to this channel.';
  else if (gated && role === 'reply') note = 'You can reply in threads but not post new messages in this channel.';
  els.composer.classList.toggle('hidden', !!note);
  els.perm.textContent = note;
  els.perm.classList.toggle('hidden', !note);
  els.threadComposer.classList.toggle('hidden', gated && role === 'view');
}

export function setOpenView(on) {
  els.empty.classList.toggle('hidden', on);
  els.view.classList.toggle('hidden', !on);
  els.view.classList.toggle('flex', on);
  page.dataset.open = on ? '1' : '0';
}

export function renderTyping() {
  var parts = Object.keys(S.typing).map(function (k) {
    var t = S.typing[k];
    return localPart(k) + (t.status ? ' · ' + t.status : ' is typing…');
  });
  els.typing.textContent = parts.join('  ');
}

// The search term marked in the message bodies under container.
export function highlight(container) {
  if (!S.term) return;
  var term = S.term.toLowerCase();
  var walker = document.createTreeWalker(container, NodeFilter.SHOW_TEXT, null);
  var texts = [];
  while (walker.nextNode()) {
    var n = walker.currentNode;
    if (n.parentNode && n.parentNode.closest && n.parentNode.closest('.chat-body') && n.nodeValue.toLowerCase().indexOf(term) >= 0) texts.push(n);
  }
  texts.forEach(function (n) {
    var text = n.nodeValue, lower = text.toLowerCase(), frag = document.createDocumentFragment(), at = 0, i;
    while ((i = lower.indexOf(term, at)) >= 0) {
      if (i > at) frag.appendChild(document.createTextNode(text.slice(at, i)));
      frag.appendChild(node('mark', 'chat-hit', text.slice(i, i + term.length)));
      at = i + term.length;
    }
    if (at < text.length) frag.appendChild(document.createTextNode(text.slice(at)));
    n.parentNode.replaceChild(frag, n);
  });
}

// A composer's box grows with its text, up to 200 px.
export function grow(t) { t.style.height = 'auto'; t.style.height = Math.min(200, t.scrollHeight) + 'px'; }
