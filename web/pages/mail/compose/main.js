// The compose page's script (js/compose.js): recipients with address-book suggestions, the
// rich-text editor, reply and forward quoting, attachments (picker and drops), sending and
// scheduled sending. The draft's rules are in state.js; this module is the page.
import { el } from '../../shared/dom.js';
import { request } from '../../shared/request.js';
import { localValue } from '../shared/state.js';
import {
  lastPart, pickInto, normalizeRecipients, replyAllCc, quoteDate, replyFields, forwardFields, formatSize,
  scheduleProblem, hoursAhead
} from './state.js';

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

// ---- Banner ---------------------------------------------------------------------------------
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

// ---- Cc and Bcc rows ------------------------------------------------------------------------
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

// ---- Suggestions ----------------------------------------------------------------------------
var suggestTimer = null, suggestItems = [], suggestIndex = -1, suggestSeq = 0;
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
  toInput.value = pickInto(toInput.value, c.contact_email);
  closeSuggestions();
  toInput.focus();
}
function renderSuggestions(list) {
  suggestions.innerHTML = '';
  suggestItems = list || [];
  if (!suggestItems.length) return closeSuggestions();
  suggestItems.forEach(function (c, i) {
    var li = el('li', 'qv-suggest-item flex cursor-pointer items-center gap-3 px-3 py-2 text-sm hover:bg-gray-50');
    li.setAttribute('role', 'option');
    var name = c.contact_name || c.contact_email;
    var badge = el('span', 'qv-suggest-badge flex h-7 w-7 shrink-0 items-center justify-center rounded-full text-xs font-semibold',
      (name.trim()[0] || '?').toUpperCase());
    var text = el('span', 'min-w-0 flex-1');
    var n = el('span', 'block truncate font-medium text-gray-900', name);
    var a = el('span', 'block truncate text-xs text-gray-500', c.contact_email);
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

// ---- Editor ---------------------------------------------------------------------------------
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

// ---- Reply and forward ----------------------------------------------------------------------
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
function applyQuote(m) {
  var quote = quotedHTML(m);
  var date = quoteDate(m);
  if (data.isForward) {
    var fwd = forwardFields(m);
    subjectInput.value = fwd.subject;
    editor.innerHTML = '<p><br></p><div>---------- Forwarded message ----------<br>' +
      'From: ' + escapeHtml(fwd.from) + '<br>Date: ' + escapeHtml(date) + '<br>Subject: ' + escapeHtml(m.subject || '') +
      '<br><br>' + quote + '</div>';
    return;
  }
  var reply = replyFields(m);
  toInput.value = reply.to;
  subjectInput.value = reply.subject;
  editor.innerHTML = '<p><br></p><div>On ' + escapeHtml(date) + ', ' + escapeHtml(reply.sender) + ' wrote:</div>' +
    '<blockquote style="border-left:2px solid #ccc;margin:0 0 0 .8ex;padding-left:1ex;color:#555">' + quote + '</blockquote>';
  if (data.replyAll) {
    var cc = replyAllCc(m, data.email);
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

// ---- Attachments ----------------------------------------------------------------------------
function renderFiles() {
  var list = $('attachment-list');
  list.innerHTML = '';
  files.forEach(function (f, i) {
    var li = el('li', 'qv-chip');
    var name = el('span', 'max-w-[14rem] truncate font-medium', f.name);
    var size = el('span', 'text-xs text-gray-500', formatSize(f.size));
    var rm = el('button', 'rounded-full p-0.5 text-gray-400 hover:bg-gray-200 hover:text-gray-700');
    rm.type = 'button';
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
function showDrop(on) {
  $('drop-overlay').classList.toggle('hidden', !on);
  $('drop-overlay').classList.toggle('flex', on);
}
document.addEventListener('dragenter', function (e) {
  if (!hasFiles(e)) return;
  e.preventDefault();
  dragDepth++;
  showDrop(true);
});
document.addEventListener('dragover', function (e) { if (hasFiles(e)) e.preventDefault(); });
document.addEventListener('dragleave', function (e) {
  if (!hasFiles(e)) return;
  dragDepth = Math.max(0, dragDepth - 1);
  if (!dragDepth) showDrop(false);
});
document.addEventListener('drop', function (e) {
  if (!hasFiles(e)) return;
  e.preventDefault();
  dragDepth = 0;
  showDrop(false);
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

// ---- Building the request -------------------------------------------------------------------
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
// Fields (and extra) as JSON, or as a form with the files when there are any; resolves to
// {ok, data} whatever the status, data {} when the answer is not JSON.
function post(url, fields, extra) {
  var body;
  if (files.length) {
    body = new FormData();
    Object.keys(fields).forEach(function (k) { body.append(k, fields[k]); });
    Object.keys(extra || {}).forEach(function (k) { body.append(k, extra[k]); });
    files.forEach(function (f) { body.append('files', f, f.name); });
  } else {
    body = Object.assign({}, fields, extra || {});
  }
  return request('POST', url, body, undefined, { signedOut: false, notJSON: function () { return {}; } }).then(
    function (d) { return { ok: true, data: d || {} }; },
    function (e) { if (!e.status) throw e; return { ok: false, data: e.data || {} }; });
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
// Sends the draft to url (with extra); done(true) after it went, else the error shown.
function submit(url, extra, busyLabel, failText, done) {
  setBusy(true, busyLabel);
  post(url, composeFields(), extra).then(function (res) {
    if (!res.ok || !res.data.success) {
      setBusy(false);
      showError(res.data.error || failText);
      return;
    }
    done();
  }).catch(function () {
    setBusy(false);
    showError(failText);
  });
}

// ---- Send -----------------------------------------------------------------------------------
function send() {
  if (sending) return;
  hideError();
  if (!toInput.value.trim()) { showError('To is required'); toInput.focus(); return; }
  submit('/api/compose', undefined, 'Sending…', 'Failed to send message', function () {
    finish('Sent!', 'Your email was delivered successfully.', 1500);
  });
}
$('send-btn').addEventListener('click', send);
document.addEventListener('keydown', function (e) {
  if ((e.ctrlKey || e.metaKey) && e.key === 'Enter') { e.preventDefault(); send(); }
});
$('discard-btn').addEventListener('click', function () { leave(100); });

// ---- Schedule -------------------------------------------------------------------------------
var menu = $('schedule-menu'), scheduleAt = $('schedule-at');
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
    scheduleAt.value = localValue(hoursAhead(Date.now(), 1));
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
  submit('/api/compose/schedule', { schedule_at: when.toISOString() }, 'Scheduling…', 'Failed to schedule message', function () {
    finish('Scheduled!', 'Your email will be sent ' + when.toLocaleString(), 2000);
  });
}
document.querySelectorAll('[data-schedule-hours]').forEach(function (b) {
  b.addEventListener('click', function () {
    schedule(hoursAhead(Date.now(), Number(b.getAttribute('data-schedule-hours'))));
  });
});
$('schedule-confirm').addEventListener('click', function () {
  var v = scheduleAt.value;
  var problem = scheduleProblem(v, Date.now());
  if (problem) return scheduleError(problem);
  schedule(new Date(v));
});
