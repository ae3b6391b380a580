// The engine page: boots the WebAssembly model, opens what the host sends, and speaks the
// bridge messages with the parent window (same origin only).
import init from '@ironcalc/wasm';
import { Book, PRESENCE } from './book.js';
import { openCSV, openXLSX } from './open.js';
import { saveXLSX } from './save.js';
import { Session } from './session.js';
import { Grid } from './grid.js';

/* global CW_WASM, CW_WASM_SRI, CW_VERSION */
const query = new URLSearchParams(location.search);
const toParent = query.get('host') === 'parent' && window.parent !== window;
const author = query.get('author') || '';
// "read": the user may look but not change; the grid refuses edits and offers no Save.
const readOnly = query.get('mode') === 'read';
const nonce = Array.from(crypto.getRandomValues(new Uint8Array(6)), b => b.toString(16).padStart(2, '0')).join('');

let session = null, grid = null, dirty = false;
let theme = query.get('theme') === 'dark' ? 'dark' : 'light';
// Timings of the last open and save, for the benchmarks.
// readyMs: from the page's navigation start to its ready message.
const stats = { opens: 0, openMs: 0, saveMs: 0, readyMs: 0 };

function post(msg) { if (toParent) window.parent.postMessage(msg, location.origin); }
function setDirty(on) { if (dirty !== on) { dirty = on; post({ type: 'cellweave:dirty', dirty: on }); } }

function emit(commands) {
  if (!commands.length) return;
  post({ type: 'cellweave:commands', commands });
  if (commands.some(c => !c.id.startsWith('selection.'))) setDirty(true);
  if (grid) grid.refresh();
}

// A reader's pane sends only where it looks (selection moves), never a change.
function act(cmds) { emit(session.local(readOnly ? cmds.filter(c => PRESENCE.has(c.id)) : cmds)); }
function undo() { if (!readOnly) emit(session.undo()); }

function bytesOf() {
  const t0 = performance.now();
  const bytes = saveXLSX(session.book);
  stats.saveMs = performance.now() - t0;
  return bytes;
}
function userSave() {
  if (readOnly) return;
  try { post({ type: 'cellweave:save', bytes: bytesOf() }); setDirty(false); } catch (e) { post({ type: 'cellweave:failed', error: 'save: ' + e.message }); }
}

function mount(book) {
  const coedit = !!(session && session.coedit);
  if (session) { session.shown.free(); if (session.confirmed !== session.shown) session.confirmed.free(); }
  session = new Session(book, { author, nonce, onChange: () => grid && grid.refresh() });
  if (coedit) session.enableCoedit();
  if (grid) { grid.session = session; grid.sheetIndex = 0; grid.sel = { row: 1, col: 1, row2: 1, col2: 1 }; grid.refresh(); }
  dirty = false;
}

// The grid comes after the ready message: its first layout and paint would hold the message up,
// and a host opens its workbook at once, which the grid then shows instead of an empty one.
function showGrid() {
  if (grid) return;
  grid = new Grid(document.getElementById('app'), { session, act, undo, save: userSave, editable: !readOnly, theme });
  document.getElementById('cw-loading').remove();
}

function open(name, bytes) {
  const data = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : bytes instanceof Uint8Array ? bytes : new Uint8Array(0);
  const xlsx = /\.xlsx$/i.test(String(name || ''));
  const t0 = performance.now();
  try { mount(!data.length ? Book.empty() : xlsx ? openXLSX(data) : openCSV(data)); stats.openMs = performance.now() - t0; }
  catch (e) { mount(Book.empty()); post({ type: 'cellweave:failed', error: 'open: ' + (e && e.message || e) }); }
  stats.opens++;
}

function onMessage(e) {
  if (e.source !== window.parent || e.origin !== location.origin || !e.data || typeof e.data !== 'object') return;
  const msg = e.data;
  switch (msg.type) {
    case 'cellweave:open': open(msg.name, msg.bytes); break;
    case 'cellweave:saveBytesRequest':
      try { const bytes = bytesOf(); post({ type: 'cellweave:saveBytes', bytes }); setDirty(false); }
      catch (err) { post({ type: 'cellweave:saveBytes', error: String(err && err.message || err) }); }
      break;
    case 'cellweave:theme':
      theme = msg.mode === 'dark' ? 'dark' : 'light';
      if (grid) grid.setTheme(theme); else document.documentElement.classList.toggle('dark', theme === 'dark');
      break;
    case 'cellweave:apply':
      if (Array.isArray(msg.commands)) session.remote(typeof msg.author === 'string' ? msg.author : '', msg.commands);
      break;
    case 'cellweave:coedit': if (msg.on) session.enableCoedit(); break;
    case 'cellweave:undoAuthor': {
      const who = typeof msg.author === 'string' ? msg.author : '';
      const r = session.undoAuthor(who);
      emit(r.commands);
      post(r.error ? { type: 'cellweave:undoApplied', author: who, error: r.error } : { type: 'cellweave:undoApplied', author: who, reverted: r.reverted });
      break;
    }
  }
}

// The boot's phases as performance marks, for profiling the way to ready.
const mark = name => performance.mark('cellweave:' + name);

async function boot() {
  mark('module');
  try {
    // Compiled by the page while this module loaded; else fetched here. Either way checked
    // against the digest the build recorded, like the page's own links.
    const early = window.__cwWasm ? await window.__cwWasm.catch(() => null) : null;
    mark('compiled');
    await init({ module_or_path: early || fetch(new URL(CW_WASM, import.meta.url), { integrity: CW_WASM_SRI }) });
    mark('instantiated');
    window.addEventListener('message', onMessage);
    mount(Book.empty());
    // Hooks for the harness and tests of this page (same origin only).
    window.__cellweave = { act, undo, save: bytesOf, readOnly, get session() { return session; }, get grid() { return grid; }, stats, version: CW_VERSION };
    stats.readyMs = performance.now();
    post({ type: 'cellweave:ready', version: CW_VERSION, liveTheme: true });
    setTimeout(showGrid, 0);
  } catch (e) {
    post({ type: 'cellweave:failed', error: 'init: ' + (e && e.message || e) });
  }
}
boot();
