// The list's listeners, all delegated from the document so that lists swapped in later need no
// setup: clicks on rows and the toolbar, the checkboxes, j/k/Enter/s/x on the list, live rows,
// and a list shown (page load or fragment).
import { bulk, notSpam, toggleStar } from './actions.js';
import { catchUp, onLabelsChanged, onNewMessage, startSettling, watchFirstSync } from './live.js';
import { applyListSelection, cursorRow, dropStaleCursor, list, observeSentinel, onCheckboxChange, setLabelPick } from './view.js';

// ---- Keyboard on the list (the shell routes j/k through gotoNeighborMessage) ---------------
function onKeydown(e) {
  if (!list() || e.ctrlKey || e.altKey || e.metaKey) return;
  var t = e.target;
  if (t && (/INPUT|TEXTAREA|SELECT/.test(t.tagName) || t.isContentEditable)) return;
  var row = cursorRow();
  if (e.key === 'Enter' && row) { e.preventDefault(); window.htmxNavigate(row.dataset.href); }
  else if (e.key === 's' && row) { var b = row.querySelector('.qv-star'); if (b) toggleStar(row.dataset.messageId, b); }
  else if (e.key === 'x' && row) { var c = row.querySelector('.msg-checkbox'); if (c) { c.checked = !c.checked; onCheckboxChange.call(c); } }
}

// ---- Clicks ---------------------------------------------------------------------------------
function onClick(e) {
  var row = e.target.closest && e.target.closest('#message-list [data-message-id]');
  if (!row) {
    var bb = e.target.closest && e.target.closest('[data-bulk]');
    if (bb) bulk(bb.dataset.bulk);
    return;
  }
  if (e.target.closest('.msg-checkbox')) return;
  var star = e.target.closest('.qv-star');
  if (star) { e.preventDefault(); toggleStar(star.dataset.id, star); return; }
  var ns = e.target.closest('.qv-not-spam');
  if (ns) { e.preventDefault(); notSpam(ns.dataset.id, row); return; }
  if (e.ctrlKey || e.metaKey || e.shiftKey || e.button !== 0) return;
  window.htmxNavigate(row.dataset.href);
}
function onChange(e) {
  if (e.target.classList && e.target.classList.contains('msg-checkbox')) onCheckboxChange.call(e.target);
}

function onListShown() {
  if (!list()) return;
  watchFirstSync();
  dropStaleCursor();
  observeSentinel();
  applyListSelection();
}

export function listen() {
  setLabelPick(function (kind, l) { bulk(kind === 'add' ? 'add-label' : 'remove-label', { label_id: l.id }); });
  document.addEventListener('keydown', onKeydown);
  document.addEventListener('click', onClick);
  document.addEventListener('change', onChange);
  document.addEventListener('qv:new-message', onNewMessage);
  document.addEventListener('qv:labels-changed', onLabelsChanged);
  document.addEventListener('htmx:afterSettle', function (e) {
    onListShown();
    // A list loaded into the main region (not a sidebar refresh) starts a settling round.
    if (e.target && e.target.id === 'main-content' && list()) startSettling();
  });
  document.addEventListener('DOMContentLoaded', function () { onListShown(); catchUp(); if (list()) startSettling(); });
  setInterval(catchUp, 30000);
}
