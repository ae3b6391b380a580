// The chat page: conversations, messages, threads, unread counts, typing notices, files and
// search, kept current from the chat API and the live chat events. The server enforces every
// rule; this script only mirrors them to hide what would fail.
//
// Safety: stored body_html is the server's cleaned HTML and the only markup ever assigned;
// everything else (Markdown of messages without HTML, draft previews, typing statuses, search
// highlights, names) goes into the page as text nodes.
(function () {
  'use strict';
  var page = document.getElementById('chat-page');
  if (!page || window.__qvChatPage) return;
  window.__qvChatPage = true;

  var ME = String(page.dataset.email || window.__quorvaneSessionEmail || '').toLowerCase();
  var IS_ADMIN = page.dataset.admin === '1';
  var DEFAULT_TYPES = 'png,jpg,jpeg,gif,webp,pdf,txt,md,csv,xls,xlsx,doc,docx,ppt,pptx,zip,rar,7z,json,xml';
  var PALETTE = ['#2563eb', '#db2777', '#059669', '#d97706', '#7c3aed', '#0891b2'];
  var BOT_COLOUR = '#4b5563';
  var THREAD_DEFAULT_WIDTH = 380;
  var IS_TOUCH = (window.matchMedia && window.matchMedia('(pointer: coarse)').matches) || false;
  var HAS_NATIVE_BRIDGE = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv);
  function inDesktop() { return typeof window.qvDesktopSetChatViewing === 'function'; }

  var $ = function (id) { return document.getElementById(id); };
  var els = {
    convList: $('chat-conv-list'), approvals: $('chat-dm-approvals'), empty: $('chat-empty'), view: $('chat-view'),
    title: $('chat-title'), topic: $('chat-topic'), members: $('chat-members-btn'), leave: $('chat-leave-btn'),
    messages: $('chat-messages'), typing: $('chat-typing'), perm: $('chat-perm-note'), composer: $('chat-composer'),
    input: $('chat-input'), send: $('chat-send-btn'), uploadStatus: $('chat-upload-status'),
    divider: $('chat-thread-divider'), threadPane: $('chat-thread-pane'), threadMessages: $('chat-thread-messages'),
    threadComposer: $('chat-thread-composer'), threadInput: $('chat-thread-input'), threadSend: $('chat-thread-send-btn'),
    threadUploadStatus: $('chat-thread-upload-status'), notice: $('chat-notice')
  };

  var S = {
    loaded: false, convs: [], uploadTypes: '', openId: 0, messages: [], threadUnread: {},
    threadRoot: 0, threadMsgs: [], drafts: {}, term: '', searchResults: null, leftThreads: {},
    typing: {}, lastTypingPost: 0, nearBottom: true, threadNearBottom: true, seenReplies: {}
  };

  // Local storage, per signed-in address.
  var KEY = 'chatUi:' + ME + ':';
  function lsGet(k) { try { return localStorage.getItem(KEY + k); } catch (e) { return null; } }
  function lsSet(k, v) { try { localStorage.setItem(KEY + k, String(v)); } catch (e) {} }
  function lsDel(k) { try { localStorage.removeItem(KEY + k); } catch (e) {} }

  function api(method, url, body) {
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
  function postRead(body) {
    var entry = { key: readKey(body.conversation_id, body.msg_id, body.thread_root_id), at: Date.now() };
    ownReads.push(entry);
    return api('POST', '/api/chat/read', body).catch(function (e) {
      // Refused: no echo will come.
      var i = ownReads.indexOf(entry);
      if (i >= 0) ownReads.splice(i, 1);
      throw e;
    });
  }
  function takeOwnRead(p) {
    var now = Date.now(), key = readKey(p.conversation_id, p.msg_id, p.thread_root_id);
    ownReads = ownReads.filter(function (r) { return now - r.at < OWN_READ_MS; });
    for (var i = 0; i < ownReads.length; i++) if (ownReads[i].key === key) { ownReads.splice(i, 1); return true; }
    return false;
  }

  var noticeTimer = 0;
  function notice(text) {
    els.notice.textContent = text;
    els.notice.classList.remove('hidden');
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(function () { els.notice.classList.add('hidden'); }, 4500);
  }
  window.chatNotice = notice;

  function node(tag, cls, text) {
    var n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined && text !== null) n.textContent = String(text);
    return n;
  }
  function openModal(id) { $(id).classList.remove('hidden'); }
  function closeModal(id) { $(id).classList.add('hidden'); }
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

  // ---- Conversations ----------------------------------------------------------------------
  function conv(id) {
    for (var i = 0; i < S.convs.length; i++) if (S.convs[i].id === id) return S.convs[i];
    return null;
  }
  function localPart(email) { var s = String(email || ''); var at = s.indexOf('@'); return at > 0 ? s.slice(0, at) : s; }
  function convLabel(c) {
    if (c.kind === 'dm') {
      var parts = c.participants || [];
      for (var i = 0; i < parts.length; i++) if (String(parts[i].email).toLowerCase() !== ME) return parts[i].email;
      return 'Direct message';
    }
    return (c.is_private ? '🔒 ' : '#') + c.name;
  }
  function botName(email) {
    var c = conv(S.openId);
    var parts = (c && c.participants) || [];
    for (var i = 0; i < parts.length; i++) if (parts[i].email === email && parts[i].display_name) return parts[i].display_name;
    return localPart(email);
  }
  function totalUnread() { return S.convs.reduce(function (n, c) { return n + (c.unread || 0); }, 0); }
  function updateTitle() {
    var n = totalUnread();
    document.title = (n > 0 ? '(' + n + ') ' : '') + 'Chat — Quorvane';
  }
  function sumThreadUnread() {
    var n = 0;
    for (var k in S.threadUnread) n += S.threadUnread[k] || 0;
    return n;
  }
  function convMatches(c) {
    if (!S.term) return true;
    var t = S.term.toLowerCase();
    if (convLabel(c).toLowerCase().indexOf(t) >= 0 || String(c.topic || '').toLowerCase().indexOf(t) >= 0) return true;
    return !!(S.searchResults && S.searchResults.some(function (m) { return m.conversation_id === c.id; }));
  }

  function renderConvList() {
    if (!S.loaded) return;  // an empty list would read "None yet" before the bootstrap has told it
    var channels = S.convs.filter(function (c) { return c.kind !== 'dm'; })
      .sort(function (a, b) { return String(a.name).localeCompare(String(b.name)); });
    var dms = S.convs.filter(function (c) { return c.kind === 'dm'; })
      .sort(function (a, b) { return (b.last_msg_id || 0) - (a.last_msg_id || 0) || convLabel(a).localeCompare(convLabel(b)); });
    els.convList.textContent = '';
    section('channels', 'Channels', channels);
    section('dms', 'Direct messages', dms);
    updateTitle();
  }
  function section(key, title, list) {
    var open = lsGet('sec:' + key) !== '0';
    var shown = list.filter(convMatches);
    var head = node('button', 'flex w-full items-center gap-1 rounded-md px-2 py-1.5 text-xs font-semibold uppercase tracking-wide text-gray-500 hover:bg-gray-100');
    head.type = 'button';
    head.setAttribute('aria-expanded', open ? 'true' : 'false');
    head.dataset.section = key;
    head.appendChild(node('span', 'w-3 text-center', open ? '▾' : '▸'));
    head.appendChild(node('span', 'flex-1 text-left', title));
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
      var shownUnread = c.id === S.openId && c.__pendingRead ? sumThreadUnread() : (c.unread || 0);
      if (shownUnread > 0) {
        var b = node('span', 'qv-badge chat-conv-unread', String(shownUnread));
        row.appendChild(b);
      }
      wrap.appendChild(row);
    });
    if (!shown.length) wrap.appendChild(node('p', 'px-3 py-1 text-xs text-gray-400', S.term ? 'No matches' : 'None yet'));
    els.convList.appendChild(wrap);
  }

  // One listener for every row: the list is redrawn often and can hold hundreds of rows.
  els.convList.addEventListener('click', function (e) {
    var row = e.target.closest && e.target.closest('[data-conv-id]');
    if (row && els.convList.contains(row)) openConversation(Number(row.dataset.convId));
  });

  var bootstrapTimer = 0, bootstrapLast = 0;
  function loadBootstrap() {
    return api('GET', '/api/chat/bootstrap').then(function (d) {
      S.convs = (d && d.conversations) || [];
      S.uploadTypes = (d && d.upload_types) || '';
      S.loaded = true;
      renderConvList();
      return d;
    });
  }
  // Re-reads the list at most once per 150 ms, keeping the open view.
  function refreshList() {
    var wait = Math.max(0, 150 - (Date.now() - bootstrapLast));
    clearTimeout(bootstrapTimer);
    return new Promise(function (resolve) {
      bootstrapTimer = setTimeout(function () {
        bootstrapLast = Date.now();
        loadBootstrap().then(function () { afterRosterChange(); resolve(); }, function () { resolve(); });
      }, wait);
    });
  }

  // ---- Message rows -----------------------------------------------------------------------
  function colourOf(email) {
    var h = 0, s = String(email || '');
    for (var i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) >>> 0;
    return PALETTE[h % 6];
  }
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

  function messageRow(m, inThread) {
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
      chip.addEventListener('click', function (e) { e.stopPropagation(); openThread(m.id); });
      main.appendChild(chip);
      if (m.__matchInThread) main.appendChild(node('span', 'ml-2 rounded bg-amber-100 px-1.5 text-[10px] font-semibold text-amber-800', 'match in thread'));
    }
    row.appendChild(main);
    if (!inThread && !m.thread_root_id) {
      row.addEventListener('click', function (e) {
        if (e.target.closest('a, button, img, input, textarea')) return;
        var sel = window.getSelection && window.getSelection();
        if (sel && String(sel).length > 0) return;
        openThread(m.id);
      });
    }
    return row;
  }

  function draftRow(d) {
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

  // ---- Search filter and highlight --------------------------------------------------------
  function matchesTerm(m) { return String(m.body_md || '').toLowerCase().indexOf(S.term.toLowerCase()) >= 0; }
  function visibleRoots() {
    if (!S.term) return S.messages.map(function (m) { delete m.__matchInThread; return m; });
    var threadHits = {};
    (S.searchResults || []).forEach(function (r) { if (r.thread_root_id && matchesTerm(r)) threadHits[r.thread_root_id] = true; });
    return S.messages.filter(function (m) {
      m.__matchInThread = !matchesTerm(m) && !!threadHits[m.id];
      return matchesTerm(m) || m.__matchInThread;
    });
  }
  function highlight(container) {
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

  // ---- The message pane -------------------------------------------------------------------
  function isChannel() { var c = conv(S.openId); return c ? c.kind !== 'dm' : S.earlyChannel; }
  function sortMessages() {
    if (isChannel()) {
      S.messages.sort(function (a, b) { return (b.last_activity_id || b.id) - (a.last_activity_id || a.id) || b.id - a.id; });
    } else {
      S.messages.sort(function (a, b) { return a.id - b.id; });
    }
  }
  function nearBottom(el) { return el.scrollHeight - el.scrollTop - el.clientHeight < 120; }
  function renderMessages(opts) {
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
    var drafts = Object.keys(S.drafts).map(function (k) { return S.drafts[k]; })
      .filter(function (d) { return d.conv === S.openId && !d.thread; });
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
  els.messages.addEventListener('scroll', function () { S.nearBottom = els.messages.scrollHeight - els.messages.scrollTop - els.messages.clientHeight < 160; });
  els.threadMessages.addEventListener('scroll', function () { S.threadNearBottom = els.threadMessages.scrollHeight - els.threadMessages.scrollTop - els.threadMessages.clientHeight < 160; });
  // A loaded image grows the pane: stay at the bottom when the reader was there.
  els.messages.addEventListener('load', function (e) {
    if (e.target.tagName === 'IMG' && S.nearBottom && !isChannel()) els.messages.scrollTop = els.messages.scrollHeight;
  }, true);
  els.threadMessages.addEventListener('load', function (e) {
    if (e.target.tagName === 'IMG' && S.threadNearBottom) els.threadMessages.scrollTop = els.threadMessages.scrollHeight;
  }, true);

  function myRole() { var c = conv(S.openId); return c ? (c.my_role || '') : ''; }
  // Without the conversation's entry (the start's view before the bootstrap) nothing that needs
  // the name or the role is offered yet.
  function applyGating() {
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
    var role = myRole();
    var gated = channel && !IS_ADMIN;
    var note = '';
    if (gated && role === 'view') note = 'You have view-only access to this channel.';
    else if (gated && role === 'reply') note = 'You can reply in threads but not post new messages in this channel.';
    els.composer.classList.toggle('hidden', !!note);
    els.perm.textContent = note;
    els.perm.classList.toggle('hidden', !note);
    els.threadComposer.classList.toggle('hidden', gated && role === 'view');
  }

  function setOpenView(on) {
    els.empty.classList.toggle('hidden', on);
    els.view.classList.toggle('hidden', !on);
    els.view.classList.toggle('flex', on);
    page.dataset.open = on ? '1' : '0';
  }

  function fetchMessages(convId, threadId) {
    var url = '/api/chat/messages?conversation_id=' + encodeURIComponent(convId) + (threadId ? '&thread_id=' + encodeURIComponent(threadId) : '');
    return api('GET', url);
  }
  function takeMessages(d) {
    S.messages = ((d && d.messages) || []).filter(function (m) { return !m.thread_root_id; });
    S.threadUnread = (d && d.thread_unread) || {};
    sortMessages();
  }

  // The conversation the page opens at start is read while the bootstrap is on its way and is
  // drawn as soon as its messages arrive; the name, the role's gating, the read mark and the
  // thread wait for the bootstrap (completeEarly). When the bootstrap comes first, the opening
  // takes that answer instead of asking again.
  var early = null;
  function prefetchMessages(id) {
    if (!id) return;
    var e = { id: id, reply: fetchMessages(id), shown: false };
    early = e;
    e.reply.then(function (d) { showEarly(e, d); }, function () {});
  }
  function takeEarly(id) {
    var e = early;
    early = null;
    return e && e.id === id ? e.reply : null;
  }
  function earlyOnScreen() { return !!(early && early.shown && early.id === S.openId); }
  function showEarly(e, d) {
    if (early !== e || S.loaded || S.openId) return;
    e.shown = true;
    S.openId = e.id;
    window.__qvChatOpenConversation = e.id;
    writeStamp();
    tellDesktop();
    // Only channels come in activity order, where every root carries its last activity.
    S.earlyChannel = ((d && d.messages) || []).some(function (m) { return !!m.last_activity_id; });
    takeMessages(d);
    setOpenView(true);
    applyGating();
    renderMessages({ toEdge: true });
  }
  function completeEarly(id, thread) {
    var c = conv(id);
    lsSet('lastConv', id);
    S.earlyChannel = false;
    sortMessages();
    renderConvList();
    // A thread the reader opened meanwhile stays.
    settleOpened(c, { keepScroll: true }, S.threadRoot ? 0 : thread);
  }

  function markConversationRead() {
    var c = conv(S.openId);
    if (!c) return Promise.resolve();
    var top = 0;
    S.messages.forEach(function (m) { if (!m.thread_root_id && m.id > top) top = m.id; });
    if (!top) { c.__pendingRead = false; return Promise.resolve(); }
    c.__pendingRead = true;
    renderConvList();
    var id = c.id;
    return postRead({ conversation_id: id, msg_id: top }).then(function (d) {
      var cc = conv(id);
      if (cc) { cc.unread = d.conv_unread || 0; cc.__pendingRead = false; }
      renderConvList();
    }, function () { c.__pendingRead = false; renderConvList(); });
  }

  // The messages of `c` are in S.messages: draw them, gate, mark read and reopen its thread.
  function settleOpened(c, view, thread) {
    // A public channel that was not joined is joined by the read.
    if (!c.is_member) { c.is_member = true; c.my_role = c.my_role || 'member'; }
    applyGating();
    renderMessages(view);
    markConversationRead();
    if (thread) openThread(thread);
  }

  var openSeq = 0;
  function openConversation(id, opts) {
    opts = opts || {};
    var c = conv(id);
    if (!c) return Promise.resolve();
    var reopening = id === S.openId;
    if (!reopening && S.openId) S.leftThreads[S.openId] = S.threadRoot;
    if (!reopening) { closeThread(true); S.typing = {}; renderTyping(); }
    S.openId = id;
    window.__qvChatOpenConversation = id;
    lsSet('lastConv', id);
    writeStamp();
    tellDesktop();
    setOpenView(true);
    applyGating();
    renderConvList();
    var seq = ++openSeq;
    return ((!reopening && takeEarly(id)) || fetchMessages(id)).then(function (d) {
      if (seq !== openSeq) return;
      takeMessages(d);
      var thread = opts.thread || (reopening ? S.threadRoot : S.leftThreads[id]);
      settleOpened(c, { keepScroll: reopening, toEdge: !reopening }, thread);
    }, function (e) {
      if (seq !== openSeq) return;
      if (e.status === 403 || e.status === 404) { closeConversation(); notice(e.message); refreshList(); }
      else notice(e.message);
    });
  }
  window.chatOpenConversation = function (id, thread) { return openConversation(Number(id), { thread: Number(thread) || 0 }); };

  function closeConversation(keepLast) {
    closeThread(true);
    S.openId = 0;
    window.__qvChatOpenConversation = 0;
    S.messages = [];
    if (!keepLast) lsDel('lastConv');
    setOpenView(false);
    writeStamp();
    tellDesktop();
    renderConvList();
  }
  $('chat-back-btn').addEventListener('click', function () { closeConversation(); });

  // ---- Threads ----------------------------------------------------------------------------
  function renderThread() {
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
    Object.keys(S.drafts).forEach(function (k) {
      var d = S.drafts[k];
      if (d.conv === S.openId && d.thread && d.thread === S.threadRoot) pane.appendChild(draftRow(d));
    });
    highlight(pane);
    if (stick || S.__threadJustOpened) pane.scrollTop = pane.scrollHeight;
    S.__threadJustOpened = false;
  }
  function markThreadRead() {
    var root = S.threadRoot, convId = S.openId;
    if (!root) return;
    var newest = root;
    S.threadMsgs.forEach(function (m) { if (m.id > newest) newest = m.id; });
    postRead({ conversation_id: convId, msg_id: root, thread_root_id: root, thread_msg_id: newest }).then(function (d) {
      var c = conv(convId);
      if (c) c.unread = d.conv_unread || 0;
      renderConvList();
    }, function () {});
    S.threadUnread[root] = 0;
    updateChip(root);
  }
  function openThread(root) {
    root = Number(root);
    if (!root || !S.openId) return;
    var convId = S.openId;
    S.threadRoot = root;
    lsSet('threadRoot', root);
    return fetchMessages(convId, root).then(function (d) {
      if (S.openId !== convId || S.threadRoot !== root) return;
      var list = ((d && d.messages) || []);
      if (!list.length || list[0].id !== root) { forgetThread(); return; }
      S.threadMsgs = list.sort(function (a, b) { return a.id - b.id; });
      showThreadPane(true);
      S.__threadJustOpened = true;
      renderThread();
      markThreadRead();
    }, function () { forgetThread(); });
  }
  function forgetThread() { closeThread(true); lsDel('threadRoot'); }
  function closeThread(silent) {
    S.threadRoot = 0;
    S.threadMsgs = [];
    showThreadPane(false);
    if (!silent) lsDel('threadRoot');
  }
  $('chat-thread-close').addEventListener('click', function () { closeThread(false); if (S.openId) S.leftThreads[S.openId] = 0; });
  function showThreadPane(on) {
    els.threadPane.classList.toggle('hidden', !on);
    els.threadPane.classList.toggle('flex', on);
    els.divider.classList.toggle('hidden', !on);
  }
  function updateChip(rootId) {
    var row = els.messages.querySelector('.chat-row[data-id="' + rootId + '"]');
    var m = S.messages.filter(function (x) { return x.id === rootId; })[0];
    if (!row || !m) return;
    row.parentNode.replaceChild(messageRow(m, false), row);
    highlight(els.messages);
  }

  // Resizable thread pane.
  (function () {
    var saved = Number(lsGet('threadWidth'));
    if (saved >= 280) els.threadPane.style.width = clampWidth(saved) + 'px';
    function clampWidth(w) { return Math.max(280, Math.min(Math.max(320, window.innerWidth - 600), w)); }
    var dragging = false;
    els.divider.addEventListener('mousedown', function (e) { dragging = true; e.preventDefault(); document.body.style.cursor = 'col-resize'; });
    window.addEventListener('mousemove', function (e) {
      if (!dragging) return;
      var rect = page.getBoundingClientRect();
      els.threadPane.style.width = clampWidth(rect.right - e.clientX) + 'px';
    });
    window.addEventListener('mouseup', function () {
      if (!dragging) return;
      dragging = false;
      document.body.style.cursor = '';
      lsSet('threadWidth', parseInt(els.threadPane.style.width, 10));
    });
    els.divider.addEventListener('dblclick', function () { els.threadPane.style.width = THREAD_DEFAULT_WIDTH + 'px'; lsDel('threadWidth'); });
  })();

  // ---- Composers --------------------------------------------------------------------------
  function grow(t) { t.style.height = 'auto'; t.style.height = Math.min(200, t.scrollHeight) + 'px'; }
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
  wireComposer(els.input, els.send, false);
  wireComposer(els.threadInput, els.threadSend, true);

  // ---- Uploads ----------------------------------------------------------------------------
  function extensionOf(name) {
    var seg = String(name || '').split('/').pop();
    var dot = seg.lastIndexOf('.');
    return dot < 0 ? '' : seg.slice(dot + 1).toLowerCase();
  }
  function uploadAllowed(name) {
    var types = String(S.uploadTypes || '').trim().toLowerCase();
    if (types === '*') return true;
    var ext = extensionOf(name);
    if (!ext) return false;
    return (types || DEFAULT_TYPES).split(',').map(function (s) { return s.trim(); }).indexOf(ext) >= 0;
  }
  function appendRef(input, id) {
    var v = input.value;
    input.value = v + (v && !/\n$/.test(v) ? '\n' : '') + '[attachment:' + id + ']';
    grow(input);
    input.focus();
  }
  function uploadFiles(files, input, inThread) {
    if (!S.openId) { notice('Open a conversation first'); return; }
    var status = inThread ? els.threadUploadStatus : els.uploadStatus;
    Array.prototype.forEach.call(files, function (f) {
      var name = f.name || 'pasted-file';
      if (!uploadAllowed(name)) {
        var ext = extensionOf(name);
        notice('File type not allowed (.' + ext + '). Allowed types are configurable in Chat Settings.');
        return;
      }
      var form = new FormData();
      form.append('file', f, name);
      status.textContent = 'Uploading ' + name + '…';
      status.classList.remove('hidden');
      fetch('/api/chat/upload', { method: 'POST', body: form, credentials: 'same-origin' }).then(function (r) {
        return r.json().catch(function () { return {}; }).then(function (d) {
          if (!r.ok) throw new Error(d.error || ('Upload failed (' + r.status + ')'));
          appendRef(input, d.id);
        });
      }).catch(function (e) { notice(e.message); }).then(function () { status.classList.add('hidden'); });
    });
  }
  // The desktop window's own upload of dropped files.
  window.addEventListener('qv:chat:uploaded', function (e) {
    var d = e.detail;
    if (typeof d === 'string') { try { d = JSON.parse(d); } catch (x) { d = null; } }
    if (!d) return;
    // The shell names the element the files fell on; the thread's box takes them when they fell
    // inside its pane.
    var on = d.target ? document.getElementById(d.target) : null;
    var inThread = on ? !!(els.threadInput && (on === els.threadInput || (els.threadComposer && els.threadComposer.contains(on))))
      : S.dropTarget === 'thread';
    var input = inThread ? els.threadInput : els.input;
    (d.files || []).forEach(function (f) { if (f && f.id) appendRef(input, f.id); });
    if (d.errors && d.errors.length) notice(d.errors.join('; '));
  });

  // Download links: fetched as a download and saved under their own name.
  function dispositionName(h) {
    if (!h) return '';
    var star = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(h);
    if (star) { try { return decodeURIComponent(star[1].trim()); } catch (e) {} }
    var plain = /filename\s*=\s*"((?:[^"\\]|\\.)*)"/i.exec(h);
    if (plain) return plain[1].replace(/\\(.)/g, '$1');
    return '';
  }
  page.addEventListener('click', function (e) {
    var a = e.target.closest && e.target.closest('a.chat-attachment-link');
    if (!a) return;
    e.preventDefault();
    if (a.dataset.busy) return;
    var label = a.textContent;
    var fallback = label.indexOf(' (') > 0 ? label.slice(0, label.lastIndexOf(' (')) : label;
    a.dataset.busy = '1';
    a.textContent = 'Downloading…';
    var href = a.getAttribute('href');
    fetch(href + (href.indexOf('?') >= 0 ? '&' : '?') + 'download=1', { credentials: 'same-origin' }).then(function (r) {
      if (!r.ok) return r.json().catch(function () { return {}; }).then(function (d) { throw new Error(d.error || ('Download failed (' + r.status + ')')); });
      var name = dispositionName(r.headers.get('Content-Disposition')) || fallback;
      return r.blob().then(function (b) {
        var url = URL.createObjectURL(b);
        var save = document.createElement('a');
        save.href = url;
        save.download = name;
        document.body.appendChild(save);
        save.click();
        save.remove();
        setTimeout(function () { URL.revokeObjectURL(url); }, 30000);
      });
    }).catch(function (err) { notice(err.message); }).then(function () { a.textContent = label; delete a.dataset.busy; });
  });

  // ---- Adding messages and live events ----------------------------------------------------
  function addMessage(m, opts) {
    opts = opts || {};
    if (m.conversation_id !== S.openId) return false;
    if (m.thread_root_id) {
      var shown = false;
      if (S.threadRoot === m.thread_root_id) {
        if (!S.threadMsgs.some(function (x) { return x.id === m.id; })) { S.threadMsgs.push(m); renderThread(); }
        shown = true;
      }
      var seen = S.seenReplies[m.id];
      S.seenReplies[m.id] = true;
      var root = S.messages.filter(function (x) { return x.id === m.thread_root_id; })[0];
      if (root) {
        if (opts.replyCount !== undefined) root.reply_count = opts.replyCount;
        else if (!seen) root.reply_count = (root.reply_count || 0) + 1;
        root.last_activity_id = Math.max(root.last_activity_id || root.id, m.id);
        sortMessages();
        renderMessages({ keepScroll: !isChannel() });
      }
      return shown;
    }
    if (!S.messages.some(function (x) { return x.id === m.id; })) {
      S.messages.push(m);
      sortMessages();
      var stick = !isChannel() && (opts.own || S.nearBottom);
      renderMessages({ toEdge: stick || (isChannel() && opts.own) });
    }
    return true;
  }

  function onChatMessage(p) {
    var m = p.message || {};
    var c = conv(p.conversation_id);
    if (!c) { refreshList(); return; }
    var own = String(m.sender_email || '').toLowerCase() === ME;
    var onScreen = addMessage(m, { replyCount: p.reply_count, own: own });
    // A committed bot draft gives way to the real message.
    Object.keys(S.drafts).forEach(function (k) { if (S.drafts[k].conv === m.conversation_id && S.drafts[k].bot === m.sender_email) delete S.drafts[k]; });
    c.last_msg_id = Math.max(c.last_msg_id || 0, m.id || 0);
    if (!onScreen) {
      if (!own) {
        c.unread = (c.unread || 0) + 1;
        if (m.thread_root_id && c.id === S.openId) {
          S.threadUnread[m.thread_root_id] = (S.threadUnread[m.thread_root_id] || 0) + 1;
          updateChip(m.thread_root_id);
        }
      }
    } else if (!own) {
      if (m.thread_root_id) markThreadRead();
      else postRead({ conversation_id: c.id, msg_id: m.id }).then(function (d) { c.unread = d.conv_unread || 0; renderConvList(); }, function () {});
    }
    if (m.sender_email && S.typing[m.sender_email]) { clearTimeout(S.typing[m.sender_email].timer); delete S.typing[m.sender_email]; renderTyping(); }
    renderConvList();
  }

  function onChatRead(p) {
    var own = takeOwnRead(p);
    var c = conv(p.conversation_id);
    if (!c) return;
    if (p.unread !== totalUnread()) c.unread = p.conv_unread || 0;
    if (c.id === S.openId && !own) {
      if (p.thread_root_id) S.threadUnread[p.thread_root_id] = 0;
      else S.threadUnread = {};
      renderMessages({ keepScroll: true });
    }
    renderConvList();
  }

  function renderTyping() {
    var parts = Object.keys(S.typing).map(function (k) {
      var t = S.typing[k];
      return localPart(k) + (t.status ? ' · ' + t.status : ' is typing…');
    });
    els.typing.textContent = parts.join('  ');
  }
  function onTyping(p) {
    if (p.conversation_id !== S.openId || !p.email || String(p.email).toLowerCase() === ME) return;
    var prev = S.typing[p.email];
    if (prev) clearTimeout(prev.timer);
    var entry = { status: p.status ? String(p.status) : '' };
    entry.timer = setTimeout(function () { delete S.typing[p.email]; renderTyping(); }, 3500);
    S.typing[p.email] = entry;
    renderTyping();
  }

  function afterRosterChange() {
    if (!S.openId || earlyOnScreen()) return;  // the start completes that view itself
    var c = conv(S.openId);
    if (!c || (c.kind !== 'dm' && c.is_private && !c.is_member)) {
      closeConversation();
      notice('You were removed from that channel');
      return;
    }
    applyGating();
    renderConvList();
    if (!$('chat-members-modal').classList.contains('hidden')) loadMembers();
  }
  function onConversation(p) {
    if (p.action === 'members_changed' || !conv(p.conversation_id)) refreshList();
  }

  function draftKey(p) { return String(p.bot_email || p.email || '') + ':' + String(p.draft_id || p.id || ''); }
  function onStreamChunk(p) {
    var key = draftKey(p);
    var d = S.drafts[key] || { key: key, bot: p.bot_email || p.email || '', conv: p.conversation_id, thread: p.thread_root_id || 0, text: '' };
    if (typeof p.text === 'string') d.text = p.text;
    else if (typeof p.delta === 'string') d.text += p.delta;
    if (p.status !== undefined) d.status = p.status ? String(p.status) : '';
    S.drafts[key] = d;
    if (d.conv !== S.openId) return;
    if (d.thread) { if (d.thread === S.threadRoot) renderThread(); } else renderMessages({ keepScroll: true });
  }
  function onStreamEnd(p) {
    var key = draftKey(p);
    var d = S.drafts[key];
    delete S.drafts[key];
    if (!d || d.conv !== S.openId) return;
    if (d.thread) renderThread(); else renderMessages({ keepScroll: true });
  }

  window.chatSSE = function (type, p) {
    if (!S.loaded || !p) return;
    switch (type) {
      case 'chat_message': return onChatMessage(p);
      case 'chat_read': return onChatRead(p);
      case 'chat_typing': return onTyping(p);
      case 'chat_conversation': return onConversation(p);
      case 'chat_stream_chunk': return onStreamChunk(p);
      case 'chat_stream_end': return onStreamEnd(p);
      case 'chat_dm_request': return loadApprovals();
    }
  };

  // A plain browser has no desktop bridge: the page holds the account's event stream itself.
  function openEventStream() {
    if (HAS_NATIVE_BRIDGE || typeof window.EventSource !== 'function') return;
    var es = new EventSource('/api/events');
    var types = ['connected', 'chat_message', 'chat_read', 'chat_typing', 'chat_conversation', 'chat_stream_chunk', 'chat_stream_end', 'chat_dm_request', 'auth_expired'];
    types.forEach(function (t) {
      es.addEventListener(t, function (e) {
        var data = null;
        try { data = JSON.parse(e.data); } catch (x) {}
        if (typeof window.qvSSEHandle === 'function') window.qvSSEHandle(t, data || {});
        else if (t.indexOf('chat_') === 0) window.chatSSE(t, data);
      });
    });
    es.addEventListener('open', function () { catchUp(); });
  }

  // ---- Catch-up and viewing stamp ---------------------------------------------------------
  function idsOf(list) { return list.map(function (m) { return m.id; }).join(','); }
  function catchUp() {
    var id = S.openId;
    if (!id) return;
    fetchMessages(id).then(function (d) {
      if (S.openId !== id) return;
      var fresh = ((d && d.messages) || []).filter(function (m) { return !m.thread_root_id; });
      var unread = (d && d.thread_unread) || {};
      var before = idsOf(S.messages), beforeUnread = JSON.stringify(S.threadUnread);
      S.messages = fresh;
      sortMessages();
      if (idsOf(S.messages) !== before || JSON.stringify(unread) !== beforeUnread) {
        S.threadUnread = unread;
        renderMessages({ keepScroll: true });
        markConversationRead();
      }
    }, function () {});
    var root = S.threadRoot;
    if (root) {
      fetchMessages(id, root).then(function (d) {
        if (S.threadRoot !== root) return;
        var list = ((d && d.messages) || []).sort(function (a, b) { return a.id - b.id; });
        if (idsOf(list) !== idsOf(S.threadMsgs)) { S.threadMsgs = list; renderThread(); markThreadRead(); }
      }, function () {});
    }
  }
  var catchTimer = 0;
  function catchUpSoon() { clearTimeout(catchTimer); catchTimer = setTimeout(function () { catchUp(); refreshList(); }, 300); }
  document.addEventListener('visibilitychange', function () { if (document.visibilityState === 'visible') catchUpSoon(); writeStamp(); });
  window.addEventListener('focus', catchUpSoon);
  window.addEventListener('pageshow', function (e) { if (e.persisted) catchUpSoon(); });
  if (IS_TOUCH || inDesktop()) setInterval(function () { if (document.visibilityState === 'visible') catchUp(); }, 15000);

  function writeStamp() { if (typeof window.qvWriteChatStamp === 'function') window.qvWriteChatStamp(); }
  function tellDesktop() { if (inDesktop()) window.qvDesktopSetChatViewing(S.openId || 0); }
  setInterval(function () { if (document.visibilityState === 'visible') tellDesktop(); }, 20000);

  // ---- Search -----------------------------------------------------------------------------
  var searchTimer = 0, searchSeq = 0;
  window.chatSearch = function (q) {
    var term = String(q || '').trim();
    if (term === S.term) return;
    S.term = term;
    if (!term) S.searchResults = null;
    renderConvList();
    if (S.openId) { renderMessages({ keepScroll: true }); if (S.threadRoot) renderThread(); }
    clearTimeout(searchTimer);
    if (!term) return;
    var seq = ++searchSeq;
    searchTimer = setTimeout(function () {
      api('GET', '/api/chat/search?q=' + encodeURIComponent(term)).then(function (d) {
        if (seq !== searchSeq || S.term !== term) return;
        S.searchResults = (d && d.results) || [];
        renderConvList();
        if (S.openId) renderMessages({ keepScroll: true });
      }, function () {});
    }, 300);
  };
  var searchInput = $('search-input');
  if (searchInput) searchInput.addEventListener('input', function () { window.chatSearch(searchInput.value); });

  // ---- Dialogs ----------------------------------------------------------------------------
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

  function peoplePicker(input, box, url, onPick) {
    var t = 0, seq = 0;
    function run() {
      var q = input.value.trim();
      var mySeq = ++seq;
      api('GET', url(q)).then(function (d) {
        if (mySeq !== seq) return;
        box.textContent = '';
        var lower = q.toLowerCase();
        var users = ((d && d.users) || []).filter(function (u) {
          return !lower || String(u.email).toLowerCase().indexOf(lower) >= 0 || String(u.display_name || '').toLowerCase().indexOf(lower) >= 0;
        });
        if (!users.length) { box.appendChild(node('p', 'px-2 py-2 text-sm text-gray-400', 'No people found')); return; }
        users.forEach(function (u) {
          var b = node('button', 'flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm hover:bg-gray-100');
          b.type = 'button';
          b.dataset.email = u.email;
          var dot = node('span', 'flex h-7 w-7 items-center justify-center rounded-full text-xs font-semibold text-white', (u.display_name || u.email).charAt(0).toUpperCase());
          dot.style.backgroundColor = colourOf(u.email);
          b.appendChild(dot);
          var text = node('span', 'min-w-0 flex-1');
          text.appendChild(node('span', 'block truncate font-medium', u.display_name || localPart(u.email)));
          text.appendChild(node('span', 'block truncate text-xs text-gray-500', u.email));
          b.appendChild(text);
          b.addEventListener('click', function () {
            Array.prototype.forEach.call(box.children, function (x) { x.classList.remove('bg-blue-50'); });
            b.classList.add('bg-blue-50');
            onPick(u.email);
          });
          box.appendChild(b);
        });
      }, function (e) { box.textContent = ''; box.appendChild(node('p', 'px-2 py-2 text-sm text-red-600', e.message)); });
    }
    input.addEventListener('input', function () { clearTimeout(t); t = setTimeout(run, 200); });
    return run;
  }

  var dmTarget = '';
  var dmSearch = peoplePicker($('chat-dm-search'), $('chat-dm-suggestions'), function (q) { return '/api/chat/dm/users?q=' + encodeURIComponent(q); },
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

  var ROLE_LABEL = { owner: 'Owner', admin: 'Channel admin', member: 'Member', reply: 'Reply only', view: 'View only' };
  function membersError(msg) { var e = $('chat-members-error'); e.textContent = msg; e.classList.toggle('hidden', !msg); }
  function loadMembers() {
    var id = S.openId;
    if (!id) return;
    api('GET', '/api/chat/members?conversation_id=' + id).then(function (d) {
      var list = $('chat-members-list');
      list.textContent = '';
      (d.members || []).forEach(function (m) {
        var row = node('div', 'flex items-center gap-3 py-2');
        row.dataset.email = m.email;
        var dot = node('span', 'flex h-8 w-8 shrink-0 items-center justify-center rounded-full text-xs font-semibold text-white', (m.display_name || m.email).charAt(0).toUpperCase());
        dot.style.backgroundColor = m.kind === 'bot' ? BOT_COLOUR : colourOf(m.email);
        row.appendChild(dot);
        var text = node('div', 'min-w-0 flex-1');
        text.appendChild(node('div', 'truncate text-sm font-medium', (m.display_name || m.email) + (m.kind === 'bot' ? ' · BOT' : '')));
        text.appendChild(node('div', 'truncate text-xs text-gray-500', m.email));
        row.appendChild(text);
        if (m.can_change_role) {
          var sel = node('select', 'qv-input rounded-md border border-gray-300 px-2 py-1 text-xs');
          ['member', 'admin', 'reply', 'view'].forEach(function (r) {
            var o = node('option', '', ROLE_LABEL[r]);
            o.value = r;
            if (m.role === r) o.selected = true;
            sel.appendChild(o);
          });
          sel.addEventListener('change', function () {
            api('POST', '/api/chat/channels/set-role', { conversation_id: id, target: m.email, role: sel.value }).then(function () { membersError(''); }, function (e) { membersError(e.message); loadMembers(); });
          });
          row.appendChild(sel);
        } else {
          row.appendChild(node('span', 'text-xs text-gray-500', m.is_owner ? 'Owner' : (ROLE_LABEL[m.role] || m.role)));
        }
        if (m.can_remove) {
          var rm = node('button', 'rounded-md px-2 py-1 text-xs text-red-600 hover:bg-red-50', 'Remove');
          rm.type = 'button';
          rm.addEventListener('click', function () {
            api('POST', '/api/chat/channels/remove', { conversation_id: id, target: m.email }).then(function () { membersError(''); loadMembers(); }, function (e) { membersError(e.message); });
          });
          row.appendChild(rm);
        }
        list.appendChild(row);
      });
      $('chat-members-add').classList.toggle('hidden', !d.can_manage);
      if (d.can_manage) inviteSearch();
    }, function (e) { membersError(e.message); });
  }
  var inviteSearch = peoplePicker($('chat-members-search'), $('chat-members-suggestions'), function (q) {
    return '/api/chat/invite-users?conversation_id=' + S.openId + '&q=' + encodeURIComponent(q);
  }, function (email) {
    api('POST', '/api/chat/channels/invite', { conversation_id: S.openId, emails: [email], role: $('chat-members-role').value })
      .then(function () { membersError(''); $('chat-members-search').value = ''; loadMembers(); }, function (e) { membersError(e.message); });
  });
  els.members.addEventListener('click', function () { membersError(''); openModal('chat-members-modal'); loadMembers(); });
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

  function loadApprovals() {
    if (!IS_ADMIN) return;
    api('GET', '/api/chat/dm/rules?status=requested').then(function (d) {
      var rules = (d && d.rules) || [];
      var box = els.approvals;
      box.textContent = '';
      box.classList.toggle('hidden', !rules.length);
      if (!rules.length) return;
      box.appendChild(node('p', 'pb-1 text-xs font-semibold uppercase tracking-wide text-gray-500', 'Direct-message requests'));
      rules.forEach(function (rule) {
        var row = node('div', 'rounded-md py-1.5 text-sm');
        row.appendChild(node('div', 'truncate', rule.user_a + ' ↔ ' + rule.user_b));
        var btns = node('div', 'mt-1 flex gap-2');
        [['Approve', 'approved', 'qv-primary-btn'], ['Deny', 'revoked', 'qv-secondary-btn']].forEach(function (x) {
          var b = node('button', x[2] + ' px-2 py-1 text-xs', x[0]);
          b.type = 'button';
          b.addEventListener('click', function () {
            api('POST', '/api/chat/dm/decide', { rule_id: rule.id, action: x[1] }).then(loadApprovals, function (e) { notice(e.message); });
          });
          btns.appendChild(b);
        });
        row.appendChild(btns);
        box.appendChild(row);
      });
    }, function () {});
  }

  // ---- Start ------------------------------------------------------------------------------
  setOpenView(false);
  updateTitle();
  var startParams = new URLSearchParams(window.location.search);
  var fromLink = Number(startParams.get('conv')) || 0;
  var threadLink = Number(startParams.get('thread')) || 0;
  var lastOpen = Number(lsGet('lastConv')) || 0;
  prefetchMessages(fromLink || lastOpen);
  loadBootstrap().then(function () {
    if (startParams.has('conv')) history.replaceState(null, '', '/chat');
    if (early && early.shown) {
      var id = early.id;
      early = null;
      if (S.openId !== id) return;  // the reader closed it meanwhile
      if (conv(id)) return completeEarly(id, id === fromLink ? threadLink : Number(lsGet('threadRoot')) || 0);
      closeConversation(true);  // not listed: as if it had never been asked for
    }
    if (fromLink && conv(fromLink)) return openConversation(fromLink, { thread: threadLink });
    if (lastOpen && conv(lastOpen)) return openConversation(lastOpen, { thread: Number(lsGet('threadRoot')) || 0 });
    early = null;
  }, function (e) { notice('Chat could not load: ' + e.message); });
  loadApprovals();
  openEventStream();
  writeStamp();
})();
