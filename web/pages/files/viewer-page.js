// The file viewer's ground in the document: the entry's settings, its elements, the API, the
// status line, the banners and the editing switch.

import { HTTP_WORDING, request } from '../shared/request.js';
import { readJSON } from '../shared/dom.js';
import { holderName, state } from './viewer-state.js';

export var cfg = readJSON('qv-file-config', {});
export var id = cfg.id;
export var els = {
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

export function api(method, url, body) { return request(method, url, body, undefined, HTTP_WORDING); }

export function status(text) {
  els.status.textContent = text;
  els.status.classList.toggle('hidden', !text);
}
export function show(node) { node.classList.remove('hidden'); }
export function notice(text) {
  els.notice.textContent = text;
  show(els.notice);
}

export function showHolderBanner(holder) {
  els.banner.textContent = holderName(holder) + ' is editing — read-only until they close it or go idle (~60s)';
  show(els.banner);
}
export function showRevokedBanner() {
  els.banner.textContent = 'Your right to edit was taken away — read-only';
  show(els.banner);
}
export function setEditable(on) {
  state.editable = on;
  els.doc.contentEditable = on ? 'true' : 'false';
  els.name.readOnly = !on;
  els.toolbar.classList.toggle('hidden', !on);
  els.toolbar.classList.toggle('flex', on);
  els.save.classList.toggle('hidden', !on);
}
