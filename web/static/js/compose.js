// The compose page: recipients with address-book suggestions, the rich-text editor, reply and
// forward quoting, attachments (picker and drops), sending and scheduled sending.
(function () {
  'use strict';
  var data = window.__qvCompose || {};
  var $ = function (id) { return document.getElementById(id); };
  var toInput = $('to'), ccInput = $('cc'), bccInput = $('bcc'), subjectInput = $('subject');
  var editor = $('editor'), suggestions = $('to-suggestions');
  var files = [];
  var sending = false;

  var escapeHtml = window.escapeHtml;  // escape.js
  function stripTags(html) {
    var d = document.createElement('div');
    d.innerHTML = html;
    return (d.innerText || d.textContent || '').trim();
  }

  // ---- Banner ----------------------------------------------------------------------------
  function showError(text) {
    $('error-text').textContent = text;
    $('error-banner').classList.remove('hidden');
    $('error-banner').classList.add('flex');
  }
  function hideError() {
    $('error-banner').classList.add('hidden');
    $('error-banner').classList.remove('flex');
  }
  $('error-dismiss').addEventListener('click', hideError);

  // ---- Cc and Bcc rows -------------------------------------------------------------------
  function syncToggles() {
    $('show-cc').classList.toggle('hidden', !$('cc-row').classList.contains('hidden'));
    $('show-bcc').classList.toggle('hidden', !$('bcc-row').classList.contains('hidden'));
  }
  function reveal(rowId, input) {
    $(rowId).classList.remove('hidden');
    syncToggles();
    input.focus();
  }
  $('show-cc').addEventListener('click', function () { reveal('cc-row', ccInput); });
  $('show-bcc').addEventListener('click', function () { reveal('bcc-row', bccInput); });
  syncToggles();

  // ---- Suggestions -----------------------------------------------------------------------
  var suggestTimer = null, suggestItems = [], suggestIndex = -1, suggestSeq = 0;
  function lastPart(v) {
    var i = v.lastIndexOf(',');
    return (i < 0 ? v : v.slice(i + 1)).trim();
  }
  function closeSuggestions() {
    suggestions.classList.add('hidden');
    suggestions.innerHTML = '';
    suggestItems = [];
    suggestIndex = -1;
    toInput.setAttribute('aria-expanded', 'false');
  }
  function highlight(i) {
    suggestIndex = i;
    Array.prototype.forEach.call(suggestions.children, function (li, j) {
      li.classList.toggle('qv-active', j === i);
      li.setAttribute('aria-selected', j === i ? 'true' : 'false');
    });
  }
  function pick(i) {
    var c = suggestItems[i];
    if (!c) return;
    var v = toInput.value, cut = v.lastIndexOf(',');
    var head = cut < 0 ? '' : v.slice(0, cut + 1) + ' ';
    toInput.value = head + c.contact_email + ', ';
    closeSuggestions();
    toInput.focus();
  }
  function renderSuggestions(list) {
    suggestions.innerHTML = '';
    suggestItems = list || [];
    if (!suggestItems.length) return closeSuggestions();
    suggestItems.forEach(function (c, i) {
      var li = document.createElement('li');
      li.className = 'qv-suggest-item flex cursor-pointer items-center gap-3 px-3 py-2 text-sm hover:bg-gray-50';
      li.setAttribute('role', 'option');
      var name = c.contact_name || c.contact_email;
      var badge = document.createElement('span');
      badge.className = 'qv-suggest-badge flex h-7 w-7 shrink-0 items-center justify-center rounded-full text-xs font-semibold';
      badge.textContent = (name.trim()[0] || '?').toUpperCase();
      var text = document.createElement('span');
      text.className = 'min-w-0 flex-1';
      var n = document.createElement('span');
      n.className = 'block truncate font-medium text-gray-900';
      n.textContent = name;
      var a = document.createElement('span');
      a.className = 'block truncate text-xs text-gray-500';
      a.textContent = c.contact_email;
      text.appendChild(n);
      if (c.contact_name) text.appendChild(a);
      li.appendChild(badge);
      li.appendChild(text);
      li.addEventListener('mousedown', function (e) { e.preventDefault(); pick(i); });
      suggestions.appendChild(li);
    });
    suggestions.classList.remove('hidden');
    toInput.setAttribute('aria-expanded', 'true');
    highlight(0);
  }
  toInput.addEventListener('input', function () {
    clearTimeout(suggestTimer);
    var part = lastPart(toInput.value);
    if (part.length < 2) return closeSuggestions();
    suggestTimer = setTimeout(function () {
      var seq = ++suggestSeq;
      fetch('/api/contacts/autocomplete?q=' + encodeURIComponent(part), { credentials: 'same-origin' })
        .then(function (r) { return r.ok ? r.json() : []; })
        .then(function (list) { if (seq === suggestSeq) renderSuggestions(list); })
        .catch(function () { closeSuggestions(); });
    }, 300);
  });
  toInput.addEventListener('keydown', function (e) {
    if (suggestions.classList.contains('hidden')) return;
    if (e.key === 'ArrowDown') { e.preventDefault(); highlight(Math.min(suggestIndex + 1, suggestItems.length - 1)); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); highlight(Math.max(suggestIndex - 1, 0)); }
    else if (e.key === 'Enter') { e.preventDefault(); pick(suggestIndex < 0 ? 0 : suggestIndex); }
    else if (e.key === 'Escape') { e.preventDefault(); closeSuggestions(); }
  });
  toInput.addEventListener('blur', function () { setTimeout(closeSuggestions, 150); });

  // ---- Editor ----------------------------------------------------------------------------
  document.querySelectorAll('#format-toolbar [data-cmd]').forEach(function (btn) {
    btn.addEventListener('mousedown', function (e) { e.preventDefault(); });
    btn.addEventListener('click', function () {
      var cmd = btn.getAttribute('data-cmd');
      editor.focus();
      if (cmd === 'createLink') {
        var url = window.prompt('Link address', 'https://');
        if (!url || url === 'https://') return;
        if (!/^(https?:|mailto:)/i.test(url)) url = 'https://' + url;
        document.execCommand('createLink', false, url);
        return;
      }
      if (cmd === 'formatBlock') {
        var inQuote = document.queryCommandValue('formatBlock') === 'blockquote';
        document.execCommand('formatBlock', false, inQuote ? 'div' : 'blockquote');
        return;
      }
      document.execCommand(cmd, false, null);
      updateToolbar();
    });
  });
  function updateToolbar() {
    ['bold', 'italic', 'strikeThrough', 'insertUnorderedList', 'insertOrderedList'].forEach(function (cmd) {
      var b = document.querySelector('#format-toolbar [data-cmd="' + cmd + '"]');
      var on = false;
      try { on = document.queryCommandState(cmd); } catch (e) {}
      if (b) b.classList.toggle('qv-on', on);
    });
  }
  document.addEventListener('selectionchange', function () {
    if (document.activeElement === editor) updateToolbar();
  });

  if (data.prefillBody) {
    editor.innerHTML = String(data.prefillBody).split(/\r?\n/).map(escapeHtml).join('<br>');
  }

  // ---- Reply and forward -----------------------------------------------------------------
  function formatDate(m) {
    var t = m.date && m.date.Valid ? m.date.Time : (m.internal_date && m.internal_date.Valid ? m.internal_date.Time : '');
    var d = t ? new Date(t) : null;
    if (!d || isNaN(d.getTime())) return '';
    return d.toLocaleDateString('en-US', { month: 'long', day: 'numeric', year: 'numeric' }) + ' at ' +
      d.toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit' });
  }
  // Quoted mail lands inside this page: its class attributes would pick up the page's own
  // utilities (fixed, inset-0, z-50), so they go, and the quote sits in a box that contains
  // whatever it still positions, as the message view's body box does.
  function quotedHTML(m) {
    var inner;
    if (m.body_html) {
      var tpl = document.createElement('template');
      tpl.innerHTML = m.body_html;
      tpl.content.querySelectorAll('[class]').forEach(function (el) { el.removeAttribute('class'); });
      inner = tpl.innerHTML;
    } else {
      inner = '<pre>' + escapeHtml(m.body_text || '') + '</pre>';
    }
    return '<div class="qv-quoted-mail" style="contain:paint;position:relative;isolation:isolate">' + inner + '</div>';
  }
  function addrList(v) {
    if (!v) return [];
    if (typeof v === 'string') { try { v = JSON.parse(v); } catch (e) { return []; } }
    return Array.isArray(v) ? v : [];
  }
  function applyQuote(m) {
    var quote = quotedHTML(m);
    var date = formatDate(m);
    if (data.isForward) {
      subjectInput.value = 'Fwd: ' + (m.subject || '');
      var from = (m.from_name ? m.from_name + ' ' : '') + '<' + (m.from_address || '') + '>';
      editor.innerHTML = '<p><br></p><div>---------- Forwarded message ----------<br>' +
        'From: ' + escapeHtml(from) + '<br>Date: ' + escapeHtml(date) + '<br>Subject: ' + escapeHtml(m.subject || '') +
        '<br><br>' + quote + '</div>';
      return;
    }
    toInput.value = m.reply_to || m.from_address || '';
    subjectInput.value = 'Re: ' + (m.subject || '');
    var sender = m.from_name || m.from_address || '';
    editor.innerHTML = '<p><br></p><div>On ' + escapeHtml(date) + ', ' + escapeHtml(sender) + ' wrote:</div>' +
      '<blockquote style="border-left:2px solid #ccc;margin:0 0 0 .8ex;padding-left:1ex;color:#555">' + quote + '</blockquote>';
    if (data.replyAll) {
      var seen = {}, cc = [];
      var skip = [(m.from_address || '').toLowerCase(), (m.reply_to || '').toLowerCase(), (data.email || '').toLowerCase()];
      addrList(m.to_address).concat(addrList(m.cc_address)).forEach(function (a) {
        var addr = (a && (a.address || a.Address) || '').trim();
        var key = addr.toLowerCase();
        if (!addr || skip.indexOf(key) >= 0 || seen[key]) return;
        seen[key] = true;
        cc.push(addr);
      });
      if (cc.length) {
        ccInput.value = cc.join(', ');
        $('cc-row').classList.remove('hidden');
        syncToggles();
      }
    }
  }
  function placeCaretAtStart() {
    editor.focus();
    var r = document.createRange();
    r.setStart(editor, 0);
    r.collapse(true);
    var s = window.getSelection();
    s.removeAllRanges();
    s.addRange(r);
  }
  var quoteID = data.isForward ? data.forwardID : (data.isReply ? data.replyID : '');
  if (quoteID) {
    fetch('/api/messages/get?id=' + encodeURIComponent(quoteID), { credentials: 'same-origin' })
      .then(function (r) { if (!r.ok) throw new Error(); return r.json(); })
      .then(function (m) { applyQuote(m); placeCaretAtStart(); })
      .catch(function () { showError('Could not load the original message.'); });
  } else if (!toInput.value) {
    toInput.focus();
  } else {
    editor.focus();
  }

  // ---- Attachments -----------------------------------------------------------------------
  function formatSize(n) {
    if (n < 1024) return n + ' B';
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
    return (n / 1024 / 1024).toFixed(1) + ' MB';
  }
  function renderFiles() {
    var list = $('attachment-list');
    list.innerHTML = '';
    files.forEach(function (f, i) {
      var li = document.createElement('li');
      li.className = 'qv-chip';
      var name = document.createElement('span');
      name.className = 'max-w-[14rem] truncate font-medium';
      name.textContent = f.name;
      var size = document.createElement('span');
      size.className = 'text-xs text-gray-500';
      size.textContent = formatSize(f.size);
      var rm = document.createElement('button');
      rm.type = 'button';
      rm.className = 'rounded-full p-0.5 text-gray-400 hover:bg-gray-200 hover:text-gray-700';
      rm.setAttribute('aria-label', 'Remove ' + f.name);
      rm.innerHTML = '<svg class="h-3.5 w-3.5" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.5" stroke-linecap="round"><path d="M18 6 6 18M6 6l12 12"/></svg>';
      rm.addEventListener('click', function () { files.splice(i, 1); renderFiles(); });
      li.appendChild(name);
      li.appendChild(size);
      li.appendChild(rm);
      list.appendChild(li);
    });
  }
  function addFiles(list) {
    Array.prototype.forEach.call(list || [], function (f) { files.push(f); });
    renderFiles();
  }
  $('file-input').addEventListener('change', function (e) {
    addFiles(e.target.files);
    e.target.value = '';
  });
  var dragDepth = 0;
  function hasFiles(e) {
    return e.dataTransfer && Array.prototype.indexOf.call(e.dataTransfer.types || [], 'Files') >= 0;
  }
  document.addEventListener('dragenter', function (e) {
    if (!hasFiles(e)) return;
    e.preventDefault();
    dragDepth++;
    $('drop-overlay').classList.remove('hidden');
    $('drop-overlay').classList.add('flex');
  });
  document.addEventListener('dragover', function (e) { if (hasFiles(e)) e.preventDefault(); });
  document.addEventListener('dragleave', function (e) {
    if (!hasFiles(e)) return;
    dragDepth = Math.max(0, dragDepth - 1);
    if (!dragDepth) { $('drop-overlay').classList.add('hidden'); $('drop-overlay').classList.remove('flex'); }
  });
  document.addEventListener('drop', function (e) {
    if (!hasFiles(e)) return;
    e.preventDefault();
    dragDepth = 0;
    $('drop-overlay').classList.add('hidden');
    $('drop-overlay').classList.remove('flex');
    addFiles(e.dataTransfer.files);
  });
  // A forward carries the original's files.
  (data.forwardAttachments || []).forEach(function (a) {
    fetch('/api/attachments/' + encodeURIComponent(a.id), { credentials: 'same-origin' })
      .then(function (r) { if (!r.ok) throw new Error(); return r.blob(); })
      .then(function (b) {
        addFiles([new File([b], a.filename || 'attachment', { type: a.content_type || b.type || 'application/octet-stream' })]);
      })
      .catch(function () { showError('Could not attach ' + (a.filename || 'a file') + ' from the original message.'); });
  });

  // ---- Building the request --------------------------------------------------------------
  function normalizeRecipients(v) {
    return v.split(',').map(function (s) { return s.trim(); }).filter(function (s) { return s; }).join(', ');
  }
  function composeFields() {
    var html = editor.innerHTML;
    var text = editor.innerText || '';
    var sig = $('signature-html');
    if (!data.isReply && !data.isForward && sig && sig.innerHTML.trim()) {
      html += '<br><div class="quorvane-signature">--<br>' + sig.innerHTML + '</div>';
      text += '\n--\n' + stripTags(sig.innerHTML);
    }
    return {
      to: normalizeRecipients(toInput.value),
      cc: normalizeRecipients(ccInput.value),
      bcc: normalizeRecipients(bccInput.value),
      subject: subjectInput.value,
      body: text,
      html: html
    };
  }
  function post(url, fields, extra) {
    var opts = { method: 'POST', credentials: 'same-origin' };
    if (files.length) {
      var form = new FormData();
      Object.keys(fields).forEach(function (k) { form.append(k, fields[k]); });
      Object.keys(extra || {}).forEach(function (k) { form.append(k, extra[k]); });
      files.forEach(function (f) { form.append('files', f, f.name); });
      opts.body = form;
    } else {
      var body = {};
      Object.keys(fields).forEach(function (k) { body[k] = fields[k]; });
      Object.keys(extra || {}).forEach(function (k) { body[k] = extra[k]; });
      opts.headers = { 'Content-Type': 'application/json' };
      opts.body = JSON.stringify(body);
    }
    return fetch(url, opts).then(function (r) {
      return r.text().then(function (t) {
        var d = {};
        try { d = JSON.parse(t); } catch (e) {}
        return { ok: r.ok, data: d || {} };
      });
    });
  }
  function setBusy(on, label) {
    sending = on;
    $('send-btn').disabled = on;
    $('schedule-btn').disabled = on;
    $('send-label').textContent = on ? label : 'Send';
  }
  // Leaves the page: a window a script of ours opened closes; a tab the user navigated here
  // goes to the mailbox (closing it would only be refused by the browser).
  function leave(wait) {
    if (!window.opener) { window.location.href = '/'; return; }
    try { window.close(); } catch (e) {}
    setTimeout(function () { if (!window.closed) window.location.href = '/'; }, wait);
  }
  function finish(title, text, closeAfter) {
    $('done-title').textContent = title;
    $('done-text').textContent = text;
    $('done-overlay').classList.remove('hidden');
    $('done-overlay').classList.add('flex');
    // A compose window of its own in the desktop closes through the shell.
    var desktop = data.desktop === true && typeof window.qvDesktopCloseWindow === 'function';
    setTimeout(function () {
      if (desktop) {
        try { window.qvDesktopCloseWindow(); return; } catch (e) {}
      }
      leave(200);
    }, desktop ? 1200 : closeAfter);
  }

  // ---- Send ------------------------------------------------------------------------------
  function send() {
    if (sending) return;
    hideError();
    if (!toInput.value.trim()) { showError('To is required'); toInput.focus(); return; }
    setBusy(true, 'Sending…');
    post('/api/compose', composeFields()).then(function (res) {
      if (!res.ok || !res.data.success) {
        setBusy(false);
        showError(res.data.error || 'Failed to send message');
        return;
      }
      finish('Sent!', 'Your email was delivered successfully.', 1500);
    }).catch(function () {
      setBusy(false);
      showError('Failed to send message');
    });
  }
  $('send-btn').addEventListener('click', send);
  document.addEventListener('keydown', function (e) {
    if ((e.ctrlKey || e.metaKey) && e.key === 'Enter') { e.preventDefault(); send(); }
  });
  $('discard-btn').addEventListener('click', function () { leave(100); });

  // ---- Schedule --------------------------------------------------------------------------
  var menu = $('schedule-menu'), scheduleAt = $('schedule-at');
  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function localValue(d) {
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + 'T' + pad(d.getHours()) + ':' + pad(d.getMinutes());
  }
  function scheduleError(text) {
    var el = $('schedule-error');
    el.textContent = text;
    el.classList.toggle('hidden', !text);
  }
  function toggleMenu(open) {
    var show = open === undefined ? menu.classList.contains('hidden') : open;
    menu.classList.toggle('hidden', !show);
    $('schedule-btn').setAttribute('aria-expanded', show ? 'true' : 'false');
    if (show) {
      scheduleError('');
      scheduleAt.value = localValue(new Date(Date.now() + 3600 * 1000));
    }
  }
  $('schedule-btn').addEventListener('click', function (e) { e.stopPropagation(); toggleMenu(); });
  document.addEventListener('click', function (e) {
    if (!menu.classList.contains('hidden') && !menu.contains(e.target)) toggleMenu(false);
  });
  function schedule(when) {
    if (sending) return;
    hideError();
    if (!toInput.value.trim()) { toggleMenu(false); showError('To is required'); toInput.focus(); return; }
    toggleMenu(false);
    setBusy(true, 'Scheduling…');
    post('/api/compose/schedule', composeFields(), { schedule_at: when.toISOString() }).then(function (res) {
      if (!res.ok || !res.data.success) {
        setBusy(false);
        showError(res.data.error || 'Failed to schedule message');
        return;
      }
      finish('Scheduled!', 'Your email will be sent ' + when.toLocaleString(), 2000);
    }).catch(function () {
      setBusy(false);
      showError('Failed to schedule message');
    });
  }
  document.querySelectorAll('[data-schedule-hours]').forEach(function (b) {
    b.addEventListener('click', function () {
      schedule(new Date(Date.now() + Number(b.getAttribute('data-schedule-hours')) * 3600 * 1000));
    });
  });
  $('schedule-confirm').addEventListener('click', function () {
    var v = scheduleAt.value;
    if (!v) return scheduleError('Please pick a date and time');
    var d = new Date(v);
    if (isNaN(d.getTime())) return scheduleError('Invalid date/time');
    if (d.getTime() <= Date.now()) return scheduleError('Schedule time must be in the future');
    schedule(d);
  });
})();
