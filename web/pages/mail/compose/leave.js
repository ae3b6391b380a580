// Leaving the page, and the question before typed text is thrown away: Discard asks in the
// page's own dialog; leaving otherwise (Back, closing the tab or the browser's window) asks
// through the browser's own question; the desktop's compose window asks the page before it
// closes. Nothing is asked once the message went or the person chose to discard it.
import { $, data, els, showOverlay } from './page.js';
import { draftChanged, draftSnapshot } from './state.js';
import { draftFiles } from './attachments.js';

var start = null;     // the draft as the page offered it
var leaving = false;  // sent, or discarded on purpose
var asking = false;

function draftNow() {
  return draftSnapshot({
    to: els.to.value, cc: els.cc.value, bcc: els.bcc.value, subject: els.subject.value,
    body: els.editor.innerText || els.editor.textContent || '', files: draftFiles()
  });
}

// The draft as it is now is the page's start: nothing typed yet.
export function markStart() { start = draftNow(); }
// A file that came with the draft (a forward's), not one the person added.
export function startFile(f) { if (start) start.files.push(f); }
export function typedSomething() { return !leaving && draftChanged(start, draftNow()); }

function desktopWindow() { return data.desktop === true && typeof window.qvDesktopCloseWindow === 'function'; }

// Leaves the page: the desktop's compose window closes through the shell; a window a script of
// ours opened closes; a tab the person navigated here goes to the mailbox (closing it would only
// be refused by the browser).
export function leave(wait) {
  leaving = true;
  if (desktopWindow()) {
    try { window.qvDesktopCloseWindow(); return; } catch (e) {}
  }
  if (!window.opener) { window.location.href = '/'; return; }
  try { window.close(); } catch (e) {}
  setTimeout(function () { if (!window.closed) window.location.href = '/'; }, wait);
}

// The message went: leaving asks nothing from now on.
export function letGo() { leaving = true; }

function ask() {
  asking = true;
  showOverlay('discard-modal', true);
  $('discard-keep').focus();
}
function keep() {
  asking = false;
  showOverlay('discard-modal', false);
  els.editor.focus();
}

// Discard: at once when nothing was typed, else after the question.
export function discard() {
  if (typedSomething()) ask(); else leave(100);
}

export function listenLeave() {
  $('discard-btn').addEventListener('click', discard);
  $('discard-keep').addEventListener('click', keep);
  $('discard-confirm').addEventListener('click', function () {
    asking = false;
    showOverlay('discard-modal', false);
    leave(100);
  });
  $('discard-modal').addEventListener('click', function (e) { if (e.target === e.currentTarget) keep(); });
  document.addEventListener('keydown', function (e) {
    if (asking && e.key === 'Escape') { e.preventDefault(); keep(); }
  });
  window.addEventListener('beforeunload', function (e) {
    if (!typedSomething()) return;
    e.preventDefault();
    e.returnValue = '';
  });
}

// The desktop shell asks this before it closes the compose window: true closes it now; false
// keeps it while the page asks, and the page closes it if the person discards.
export function beforeDesktopClose() {
  if (!typedSomething()) return true;
  ask();
  return false;
}
