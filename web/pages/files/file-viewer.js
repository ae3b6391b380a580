// The viewer of one files-area entry (pages/file.html). Documents open in a contenteditable
// editor whose toolbar stays inside the document policy; an editor of a document takes its edit
// lease first, renews it by heartbeat and gives it back when the page goes, and anyone else
// reads it with a banner naming the writer. A Markdown body (from a conversion) opens rendered
// and is saved as HTML. Sheets open in the spreadsheet engine (js/cellweave-host.js) with a
// 3-second autosave; an editor of a shared sheet edits it live with the others through the relay
// and sees how many are editing. Phones get the server's read-only preview. Images show inline,
// other uploads a download link. Everything inserted passes js/safe-html.js.
//
// Bundled into js/file-viewer.js by scripts/build-pages.sh.
import { el, readJSON } from '../shared/dom.js';

var cfg = readJSON('qv-file-config', {});
var id = cfg.id;
var els = {
  name: document.getElementById('fv-name'),
  status: document.getElementById('fv-status'),
  save: document.getElementById('fv-save'),
  banner: document.getElementById('fv-banner'),
  notice: document.getElementById('fv-notice'),
  toolbar: document.getElementById('fv-toolbar'),
  loading: document.getElementById('fv-loading'),
  doc: document.getElementById('fv-doc'),
  sheet: document.getElementById('fv-sheet'),
  sheetTable: document.getElementById('fv-sheet-table'),
  sheetEditor: document.getElementById('fv-sheet-editor'),
  peers: document.getElementById('fv-peers'),
  peersText: document.getElementById('fv-peers-text'),
  file: document.getElementById('fv-file'),
  color: document.getElementById('fv-color')
};
var HEARTBEAT_DEFAULT = 15000;
var SHEET_AUTOSAVE_MS = 3000;
var state = { file: null, editable: false, holding: false, timer: 0, dirty: false, saving: false, autosave: 0 };
// The sheet editor: its controller, the relay handle, and the log position of the save asked for.
var sheet = { ctrl: null, relay: null, converted: false, seq: null, saving: false, again: false };

function api(method, url, body, extra) {
  var opts = Object.assign({ method: method, credentials: 'same-origin', cache: 'no-store', headers: {} }, extra || {});
  if (body !== undefined) { opts.headers['Content-Type'] = 'application/json'; opts.body = JSON.stringify(body); }
  return fetch(url, opts).then(function (r) {
    if (r.status === 401) { location.href = '/login'; throw new Error('signed out'); }
    return r.text().then(function (t) {
      var d = {};
      try { d = JSON.parse(t); } catch (e) { d = {}; }
      if (!r.ok) {
        var err = new Error((d && d.error) || ('HTTP ' + r.status));
        err.status = r.status;
        err.data = d;
        throw err;
      }
      return d;
    });
  });
}

function status(text) {
  els.status.textContent = text;
  els.status.classList.toggle('hidden', !text);
}
function show(node) { node.classList.remove('hidden'); }

// "anna@example.org" → "anna"; a refusal that names nobody → "someone else".
function holderName(holder) {
  var h = String(holder || '');
  if (!h) return 'someone else';
  var at = h.indexOf('@');
  return at > 0 ? h.slice(0, at) : h;
}
function showHolderBanner(holder) {
  els.banner.textContent = holderName(holder) + ' is editing — read-only until they close it or go idle (~60s)';
  show(els.banner);
}
function showRevokedBanner() {
  els.banner.textContent = 'Your right to edit was taken away — read-only';
  show(els.banner);
}
function setEditable(on) {
  state.editable = on;
  els.doc.contentEditable = on ? 'true' : 'false';
  els.name.readOnly = !on;
  els.toolbar.classList.toggle('hidden', !on);
  els.toolbar.classList.toggle('flex', on);
  els.save.classList.toggle('hidden', !on);
}

// A body with no markup at all is Markdown (a converted .md or .txt): shown rendered.
function looksLikeHTML(body) { return /<[a-z!\/][^>]*>/i.test(body); }

// ---- lease protocol ----
function acquire() {
  return api('PUT', '/api/files/lease-acquire?id=' + encodeURIComponent(id));
}
function startHeartbeat(heartbeatMs) {
  var every = Math.max(5000, (heartbeatMs || HEARTBEAT_DEFAULT) - 2000);
  clearInterval(state.timer);
  state.timer = setInterval(function () {
    acquire().catch(function (e) {
      // Lost: stop renewing, freeze the page, say why.
      clearInterval(state.timer);
      setEditable(false);
      if (e.status === 403) {
        // The owner took the edit right away: nobody else holds the lease, and ours goes at
        // once so the owner need not wait for it to lapse.
        release();
        showRevokedBanner();
      } else {
        state.holding = false;
        showHolderBanner(e.data && e.data.holder);
      }
      els.notice.textContent = 'You lost the edit lock — your last save stands';
      show(els.notice);
    });
  }, every);
}
function release() {
  if (!state.holding) return;
  state.holding = false;
  clearInterval(state.timer);
  var body = JSON.stringify({ id: id });
  // Outlives the page: the lease goes at once instead of lapsing a minute later. A text body,
  // never a Blob, which the desktop's web view cannot hand to its scheme handler.
  var sent = false;
  try { sent = navigator.sendBeacon && navigator.sendBeacon('/api/files/lease-release', body); } catch (e) { sent = false; }
  if (sent) return;
  try {
    fetch('/api/files/lease-release', {
      method: 'POST', keepalive: true, credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' }, body: body
    });
  } catch (e) { /* it lapses on its own */ }
}
window.addEventListener('pagehide', release);
// Leaving through the page's own link: an ordinary request first (it carries whatever the
// page's requests carry), then the way back; the beacon above covers closed tabs.
var back = document.querySelector('a[aria-label="Back to files"]');
if (back) back.addEventListener('click', function (e) {
  if (!state.holding) return;
  e.preventDefault();
  state.holding = false;
  clearInterval(state.timer);
  var go = function () { location.href = back.href; };
  var timer = setTimeout(go, 1500);
  api('POST', '/api/files/lease-release', { id: id }).catch(function () {}).then(function () { clearTimeout(timer); go(); });
});

// ---- saving ----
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
    els.notice.textContent = 'Save failed: ' + e.message;
    show(els.notice);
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
els.save.addEventListener('click', save);
document.addEventListener('keydown', function (e) {
  if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 's') { e.preventDefault(); save(); }
});
window.addEventListener('beforeunload', function (e) {
  if (state.dirty && state.editable) { e.preventDefault(); e.returnValue = ''; }
});

// ---- toolbar: only what the document policy keeps ----
function safeLink(url) {
  var u = String(url || '').trim();
  if (/^(https?:|mailto:)/i.test(u)) return u;
  if (/^[a-z][a-z0-9+.\-]*:/i.test(u)) return '';
  return u ? 'https://' + u : '';
}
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

// ---- kinds ----
function openDocument(f) {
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
    else { els.notice.textContent = e.message; show(els.notice); }
  });
}

// ---- sheets ----
function isPhone() { return !!(window.matchMedia && window.matchMedia('(max-width: 640px)').matches); }

function bytesToBase64(bytes) {
  var u8 = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  var bin = '';
  for (var i = 0; i < u8.length; i += 0x8000) bin += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
  return btoa(bin);
}

function showPeers(peers) {
  var n = Array.isArray(peers) ? peers.length : 0;
  els.peersText.textContent = n > 1 ? n + ' editing' : '';
  els.peers.classList.toggle('hidden', n <= 1);
  els.peers.classList.toggle('inline-flex', n > 1);
}

// Asks the engine for its bytes once the user's own commands are acknowledged, so the log
// position saved with the body is one the body holds.
function saveSheet() {
  if (!sheet.ctrl || !state.editable) return;
  clearTimeout(state.autosave);
  if (sheet.saving) { sheet.again = true; return; }
  sheet.saving = true;
  status('Saving…');
  var idle = sheet.relay ? sheet.relay.whenIdle() : Promise.resolve(null);
  idle.then(function (seq) {
    sheet.seq = sheet.relay ? seq : null;
    return sheet.ctrl.requestSave();
  }).then(function (bytes) {
    // The bytes arrive through onSave as well; nothing came: nothing to save.
    if (!bytes) { sheet.seq = null; finishSheetSave(); status(state.dirty ? 'Unsaved changes' : ''); }
  });
}

function finishSheetSave() {
  sheet.saving = false;
  if (sheet.again) { sheet.again = false; saveSheet(); }
}

function storeSheet(bytes) {
  var body = { id: id, name: els.name.value, body: 'xlsx:b64:' + bytesToBase64(bytes), encoding: 'xlsx' };
  if (sheet.seq !== null && sheet.seq !== undefined) body.relay_seq = sheet.seq;
  sheet.seq = null;
  api('POST', '/api/files/update', body).then(function () {
    state.dirty = false;
    els.notice.classList.add('hidden');
    status(sheet.converted ? 'Converted + saved' : 'Saved');
  }).catch(function (e) {
    els.notice.textContent = 'Save failed: ' + e.message;
    show(els.notice);
    status('Save failed');
  }).then(finishSheetSave);
}

function openSheetEditor(f) {
  var body = String(f.body || '');
  var editable = !!f.can_edit;
  state.editable = editable;
  sheet.converted = body.indexOf('xlsx:b64:') !== 0;
  els.name.readOnly = !editable;
  // The engine's toolbar has its own Save; a reader's engine has none and says read only.
  els.save.classList.add('hidden');
  if (!editable) status('Read-only');
  els.sheetEditor.classList.remove('hidden');
  els.name.addEventListener('input', function () {
    if (!editable) return;
    state.dirty = true;
    status('Unsaved changes');
    clearTimeout(state.autosave);
    state.autosave = setTimeout(saveSheet, SHEET_AUTOSAVE_MS);
  });
  sheet.ctrl = window.__qvCellweaveMount(els.sheetEditor, {
    body: body,
    name: f.name || 'Sheet',
    editable: editable,
    author: cfg.email || '',
    theme: document.documentElement.classList.contains('dark') ? 'dark' : 'light',
    onDirty: function (dirty) {
      if (!dirty) { if (!sheet.saving) status('Saved'); return; }
      state.dirty = true;
      status('Unsaved changes');
      if (!editable) return;
      clearTimeout(state.autosave);
      state.autosave = setTimeout(saveSheet, SHEET_AUTOSAVE_MS);
    },
    onSave: function (bytes) {
      if (!editable || !bytes) return;
      // Saved from inside the engine: asked for again once the relay has caught up.
      if (!sheet.saving) return saveSheet();
      storeSheet(bytes);
    },
    onCommands: function (commands) { if (sheet.relay) sheet.relay.emit(commands); }
  });
  if (editable && f.shared && window.__qvCellweaveRelay) {
    sheet.relay = window.__qvCellweaveRelay(sheet.ctrl, id, cfg.email || '', {
      after: f.relay_seq || 0,
      onPresence: showPeers,
      onOffline: function () { status('Offline — retrying'); }
    });
    window.addEventListener('pagehide', function () { if (sheet.relay) sheet.relay.disconnect(); });
  }
}

function openSheet(f) {
  if (!isPhone() && window.__qvCellweaveMount) return openSheetEditor(f);
  show(els.sheet);
  fetch('/api/files/preview?id=' + encodeURIComponent(id), { credentials: 'same-origin', cache: 'no-store' })
    .then(function (r) { return r.ok ? r.text() : ''; })
    .then(function (html) {
      els.sheetTable.innerHTML = window.DOMPurify.sanitize(html || '<p>Preview unavailable</p>');
    });
}

function openUpload(f) {
  var url = '/api/files/download/' + encodeURIComponent(id);
  show(els.file);
  if (/^image\/(png|jpeg|gif|webp)$/.test(f.content_type || '')) {
    var img = el('img', 'mx-auto max-h-[80vh] rounded-xl border border-gray-200 bg-white shadow-sm');
    img.src = url;
    img.alt = f.name;
    els.file.appendChild(img);
    return;
  }
  var card = el('div', 'mx-auto max-w-sm rounded-2xl border border-gray-200 bg-white p-8 shadow-sm');
  var title = el('p', 'truncate text-base font-semibold text-gray-900', f.ext ? f.name + '.' + f.ext : f.name);
  var meta = el('p', 'mt-1 text-xs text-gray-500',
    (f.content_type || 'file') + ' · ' + Math.max(1, Math.round(f.size / 1024)) + ' KB');
  var link = el('a', 'qv-primary-btn mt-5', 'Download');
  link.href = url;
  card.appendChild(title);
  card.appendChild(meta);
  card.appendChild(link);
  els.file.appendChild(card);
}

api('GET', '/api/files/get?id=' + encodeURIComponent(id)).then(function (f) {
  state.file = f;
  els.loading.classList.add('hidden');
  els.name.value = f.name;
  if (f.kind === 'doc') openDocument(f);
  else if (f.kind === 'sheet') openSheet(f);
  else openUpload(f);
}).catch(function (e) {
  els.loading.textContent = e.status === 404 ? 'File not found' : (e.message || 'Could not open the file');
});
