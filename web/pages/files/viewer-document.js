// The file viewer's documents: a contenteditable editor whose toolbar stays inside the document
// policy, saved by hand, by Ctrl+S and 2.5 s after the last edit, once the lease is taken.

import { looksLikeHTML, safeLink, sheet, state } from './viewer-state.js';
import { api, els, id, notice, setEditable, show, showHolderBanner, status } from './viewer-page.js';
import { acquire, startHeartbeat } from './lease.js';
import { saveSheet } from './viewer-sheet.js';

function save() {
  if (sheet.ctrl) return saveSheet();
  if (!state.editable || state.saving) return;
  state.saving = true;
  clearTimeout(state.autosave);
  status('Saving…');
  var body = window.qvSafeHTML.document(els.doc.innerHTML);
  api('POST', '/api/files/update', { id: id, name: els.name.value, body: body }).then(function () {
    state.dirty = false;
    els.notice.classList.add('hidden');
    status('Saved');
    document.title = (els.name.value.trim() || state.file.name) + ' — Stackery';
  }).catch(function (e) {
    // The typed text stays in the editor.
    notice('Save failed: ' + e.message);
    status('Not saved');
    if (e.status === 409 && e.data && e.data.holder) showHolderBanner(e.data.holder);
  }).finally(function () { state.saving = false; });
}
function changed() {
  state.dirty = true;
  status('Edited');
  clearTimeout(state.autosave);
  state.autosave = setTimeout(save, 2500);
}

export function wireSaving() {
  els.save.addEventListener('click', save);
  document.addEventListener('keydown', function (e) {
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 's') { e.preventDefault(); save(); }
  });
  window.addEventListener('beforeunload', function (e) {
    if (state.dirty && state.editable) { e.preventDefault(); e.returnValue = ''; }
  });
}

// ---- toolbar: only what the document policy keeps ----
function bindToolbar() {
  try { document.execCommand('styleWithCSS', false, true); } catch (e) { /* older engines */ }
  els.toolbar.addEventListener('mousedown', function (e) { if (e.target.closest('button')) e.preventDefault(); });
  els.toolbar.addEventListener('click', function (e) {
    var b = e.target.closest('button');
    if (!b || !state.editable) return;
    els.doc.focus();
    if (b.dataset.cmd) document.execCommand(b.dataset.cmd, false, null);
    else if (b.dataset.block) document.execCommand('formatBlock', false, b.dataset.block);
    else if (b.dataset.action === 'link') {
      var url = safeLink(window.prompt('Link address (https://…)'));
      if (url) document.execCommand('createLink', false, url);
    }
    changed();
  });
  els.color.addEventListener('input', function () {
    if (!state.editable) return;
    els.doc.focus();
    document.execCommand('foreColor', false, els.color.value);
    changed();
  });
  els.doc.addEventListener('input', changed);
  els.name.addEventListener('input', changed);
  // Pasted markup is cleaned like everything else before it lands.
  els.doc.addEventListener('paste', function (e) {
    var html = e.clipboardData && e.clipboardData.getData('text/html');
    if (!html) return;
    e.preventDefault();
    document.execCommand('insertHTML', false, window.qvSafeHTML.document(html));
  });
}

export function openDocument(f) {
  var body = f.body || '';
  els.doc.innerHTML = looksLikeHTML(body) ? window.qvSafeHTML.document(body) : window.qvSafeHTML.markdown(body);
  show(els.doc);
  setEditable(false);
  if (!f.can_edit) return;
  bindToolbar();
  acquire().then(function (d) {
    state.holding = true;
    setEditable(true);
    startHeartbeat(d.heartbeat_ms);
  }).catch(function (e) {
    if (e.status === 409) showHolderBanner(e.data && e.data.holder);
    else notice(e.message);
  });
}
