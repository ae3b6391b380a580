// Sending and scheduling the draft: the request built from the fields (JSON, or a form with
// the files), the busy Send button, the error banner, and "Sent!" or "Scheduled!" before the
// page leaves.
import { request } from '../../shared/request.js';
import { localValue } from '../shared/state.js';
import { $, data, els, hideError, showError, showOverlay, stripTags } from './page.js';
import { hoursAhead, normalizeRecipients, scheduleProblem } from './state.js';
import { draftFiles } from './attachments.js';
import { leave, letGo } from './leave.js';

var sending = false;

function composeFields() {
  var html = els.editor.innerHTML;
  var text = els.editor.innerText || '';
  var sig = $('signature-html');
  if (!data.isReply && !data.isForward && sig && sig.innerHTML.trim()) {
    html += '<br><div class="quorvane-signature">--<br>' + sig.innerHTML + '</div>';
    text += '\n--\n' + stripTags(sig.innerHTML);
  }
  return {
    to: normalizeRecipients(els.to.value),
    cc: normalizeRecipients(els.cc.value),
    bcc: normalizeRecipients(els.bcc.value),
    subject: els.subject.value,
    body: text,
    html: html
  };
}
// Fields (and extra) as JSON, or as a form with the files when there are any; resolves to
// {ok, data} whatever the status, data {} when the answer is not JSON.
function post(url, fields, extra) {
  var files = draftFiles();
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
function finish(title, text, closeAfter) {
  letGo();
  $('done-title').textContent = title;
  $('done-text').textContent = text;
  showOverlay('done-overlay', true);
  // A compose window of its own in the desktop closes through the shell.
  var desktop = data.desktop === true && typeof window.qvDesktopCloseWindow === 'function';
  setTimeout(function () { leave(200); }, desktop ? 1200 : closeAfter);
}
// Sends the draft to url (with extra); done() after it went, else the error shown.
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

function send() {
  if (sending) return;
  hideError();
  if (!els.to.value.trim()) { showError('To is required'); els.to.focus(); return; }
  submit('/api/compose', undefined, 'Sending…', 'Failed to send message', function () {
    finish('Sent!', 'Your email was delivered successfully.', 1500);
  });
}

// ---- Schedule -------------------------------------------------------------------------------

function scheduleError(text) {
  var box = $('schedule-error');
  box.textContent = text;
  box.classList.toggle('hidden', !text);
}
function toggleMenu(open) {
  var menu = $('schedule-menu');
  var show = open === undefined ? menu.classList.contains('hidden') : open;
  menu.classList.toggle('hidden', !show);
  $('schedule-btn').setAttribute('aria-expanded', show ? 'true' : 'false');
  if (show) {
    scheduleError('');
    $('schedule-at').value = localValue(hoursAhead(Date.now(), 1));
  }
}
function schedule(when) {
  if (sending) return;
  hideError();
  if (!els.to.value.trim()) { toggleMenu(false); showError('To is required'); els.to.focus(); return; }
  toggleMenu(false);
  submit('/api/compose/schedule', { schedule_at: when.toISOString() }, 'Scheduling…', 'Failed to schedule message', function () {
    finish('Scheduled!', 'Your email will be sent ' + when.toLocaleString(), 2000);
  });
}

export function listenSend() {
  $('error-dismiss').addEventListener('click', hideError);
  $('send-btn').addEventListener('click', send);
  document.addEventListener('keydown', function (e) {
    if ((e.ctrlKey || e.metaKey) && e.key === 'Enter') { e.preventDefault(); send(); }
  });
  var menu = $('schedule-menu');
  $('schedule-btn').addEventListener('click', function (e) { e.stopPropagation(); toggleMenu(); });
  document.addEventListener('click', function (e) {
    if (!menu.classList.contains('hidden') && !menu.contains(e.target)) toggleMenu(false);
  });
  document.querySelectorAll('[data-schedule-hours]').forEach(function (b) {
    b.addEventListener('click', function () {
      schedule(hoursAhead(Date.now(), Number(b.getAttribute('data-schedule-hours'))));
    });
  });
  $('schedule-confirm').addEventListener('click', function () {
    var v = $('schedule-at').value;
    var problem = scheduleProblem(v, Date.now());
    if (problem) return scheduleError(problem);
    schedule(new Date(v));
  });
}
