// The draft's start: the prefilled body, and for a reply or a forward the original, quoted,
// with the reply's or the forward's fields. onReady runs once the draft is what the page
// offers before the person types.
import { $, data, els, showError, syncToggles } from './page.js';
import { forwardFields, quoteDate, replyAllCc, replyFields } from './state.js';
import { forwardBody, prefillBody, quotedHTML, replyBody } from './view.js';

function applyQuote(m) {
  var quote = quotedHTML(m);
  var date = quoteDate(m);
  if (data.isForward) {
    var fwd = forwardFields(m);
    els.subject.value = fwd.subject;
    els.editor.innerHTML = forwardBody(fwd, date, m.subject, quote);
    return;
  }
  var reply = replyFields(m);
  els.to.value = reply.to;
  els.subject.value = reply.subject;
  els.editor.innerHTML = replyBody(date, reply.sender, quote);
  if (data.replyAll) {
    var cc = replyAllCc(m, data.email);
    if (cc.length) {
      els.cc.value = cc.join(', ');
      $('cc-row').classList.remove('hidden');
      syncToggles();
    }
  }
}

function placeCaretAtStart() {
  var editor = els.editor;
  editor.focus();
  var r = document.createRange();
  r.setStart(editor, 0);
  r.collapse(true);
  var s = window.getSelection();
  s.removeAllRanges();
  s.addRange(r);
}

export function startDraft(onReady) {
  if (data.prefillBody) els.editor.innerHTML = prefillBody(data.prefillBody);
  onReady();
  var quoteID = data.isForward ? data.forwardID : (data.isReply ? data.replyID : '');
  if (quoteID) {
    fetch('/api/messages/get?id=' + encodeURIComponent(quoteID), { credentials: 'same-origin' })
      .then(function (r) { if (!r.ok) throw new Error(); return r.json(); })
      .then(function (m) { applyQuote(m); onReady(); placeCaretAtStart(); })
      .catch(function () { showError('Could not load the original message.'); });
  } else if (!els.to.value) {
    els.to.focus();
  } else {
    els.editor.focus();
  }
}
