// The recipient rows: Cc and Bcc shown on request, and the To field's address-book suggestions
// (arrow keys, Enter and Escape move, pick and close).
import { $, els, syncToggles } from './page.js';
import { lastPart, pickInto } from './state.js';
import { suggestionItem } from './view.js';

var suggestTimer = null, suggestItems = [], suggestIndex = -1, suggestSeq = 0;

function closeSuggestions() {
  els.suggestions.classList.add('hidden');
  els.suggestions.innerHTML = '';
  suggestItems = [];
  suggestIndex = -1;
  els.to.setAttribute('aria-expanded', 'false');
}
function highlight(i) {
  suggestIndex = i;
  Array.prototype.forEach.call(els.suggestions.children, function (li, j) {
    li.classList.toggle('qv-active', j === i);
    li.setAttribute('aria-selected', j === i ? 'true' : 'false');
  });
}
function pick(i) {
  var c = suggestItems[i];
  if (!c) return;
  els.to.value = pickInto(els.to.value, c.contact_email);
  closeSuggestions();
  els.to.focus();
}
function renderSuggestions(list) {
  els.suggestions.innerHTML = '';
  suggestItems = list || [];
  if (!suggestItems.length) return closeSuggestions();
  suggestItems.forEach(function (c, i) {
    els.suggestions.appendChild(suggestionItem(c, function () { pick(i); }));
  });
  els.suggestions.classList.remove('hidden');
  els.to.setAttribute('aria-expanded', 'true');
  highlight(0);
}

function reveal(rowId, input) {
  $(rowId).classList.remove('hidden');
  syncToggles();
  input.focus();
}

export function listenRecipients() {
  $('show-cc').addEventListener('click', function () { reveal('cc-row', els.cc); });
  $('show-bcc').addEventListener('click', function () { reveal('bcc-row', els.bcc); });
  syncToggles();

  els.to.addEventListener('input', function () {
    clearTimeout(suggestTimer);
    var part = lastPart(els.to.value);
    if (part.length < 2) return closeSuggestions();
    suggestTimer = setTimeout(function () {
      var seq = ++suggestSeq;
      fetch('/api/contacts/autocomplete?q=' + encodeURIComponent(part), { credentials: 'same-origin' })
        .then(function (r) { return r.ok ? r.json() : []; })
        .then(function (list) { if (seq === suggestSeq) renderSuggestions(list); })
        .catch(function () { closeSuggestions(); });
    }, 300);
  });
  els.to.addEventListener('keydown', function (e) {
    if (els.suggestions.classList.contains('hidden')) return;
    if (e.key === 'ArrowDown') { e.preventDefault(); highlight(Math.min(suggestIndex + 1, suggestItems.length - 1)); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); highlight(Math.max(suggestIndex - 1, 0)); }
    else if (e.key === 'Enter') { e.preventDefault(); pick(suggestIndex < 0 ? 0 : suggestIndex); }
    else if (e.key === 'Escape') { e.preventDefault(); closeSuggestions(); }
  });
  els.to.addEventListener('blur', function () { setTimeout(closeSuggestions, 150); });
}
