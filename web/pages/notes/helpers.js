// The notes page: small helpers (elements, requests, notices, reference decoding, Markdown, dates).

import { readJSON as readIsland } from '../shared/dom.js';
import { els } from './core.js';

export function $(id) { return document.getElementById(id); }
export function toast(message, kind) { if (window.showToast) window.showToast(message, kind); }
// A JSON island's value; fallback also for a JSON null.
export function readJSON(id, fallback) {
  var v = readIsland(id, fallback);
  return v == null ? fallback : v;
}
export function isPhone() {
  return window.qvIsPhoneLayout ? window.qvIsPhoneLayout() : window.matchMedia('(max-width: 639px)').matches;
}
export function localPart(addr) {
  var a = String(addr || '');
  var at = a.indexOf('@');
  return at > 0 ? a.slice(0, at) : a;
}
export function newToken() {
  var r = '';
  for (var i = 0; i < 4; i++) r += Math.floor(Math.random() * 36).toString(36);
  return 's' + Date.now().toString(36) + r;
}

export function api(method, url, body) {
  var opts = { method: method, credentials: 'same-origin', cache: 'no-store', headers: {} };
  if (body !== undefined) { opts.headers['Content-Type'] = 'application/json'; opts.body = JSON.stringify(body); }
  return request(url, opts);
}
export function request(url, opts) {
  return fetch(url, opts).then(function (r) {
    if (r.status === 401) { location.href = '/login'; throw new Error('signed out'); }
    return r.text().then(function (t) {
      var d = {};
      try { d = JSON.parse(t); } catch (e) { d = {}; }
      if (!r.ok) {
        var err = new Error((d && d.error) || '');
        err.status = r.status;
        throw err;
      }
      return d || {};
    });
  });
}

// The note policy stores text with character references (">" as "&gt;"); the editor works on
// the characters. Only references are touched, so markup in the body stays as written.
var decoder = document.createElement('textarea');
export function decodeRefs(s) {
  s = String(s == null ? '' : s);
  if (s.indexOf('&') < 0) return s;
  return s.replace(/&(?:#(\d{1,7})|#[xX]([0-9a-fA-F]{1,6})|([a-zA-Z][a-zA-Z0-9]{1,31}));/g, function (m, dec, hex, name) {
    if (name) { decoder.innerHTML = m; return decoder.value; }
    var code = dec ? parseInt(dec, 10) : parseInt(hex, 16);
    if (!code || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return '\ufffd';
    return String.fromCodePoint(code);
  });
}

export function markdown(md) {
  var html = window.marked ? window.marked.parse(String(md), { gfm: true, breaks: true }) : window.escapeHtml(md);
  return window.qvSafeHTML ? window.qvSafeHTML.note(html) : window.escapeHtml(md);
}
export function markdownInline(md) {
  var html = window.marked ? window.marked.parseInline(String(md), { gfm: true, breaks: true }) : window.escapeHtml(md);
  return window.qvSafeHTML ? window.qvSafeHTML.note(html) : window.escapeHtml(md);
}

// Markdown marks removed, for list rows and history entries.
export function strip(s) {
  return String(s || '')
    .replace(/!\[[^\]]*\]\([^)]*\)/g, '')
    .replace(/\[([^\]]*)\]\((?:[^()]|\([^()]*\))*\)/g, '$1')
    .replace(/^[#>*\-+0-9.`~\s]+/, '')
    .replace(/[*_`]/g, '')
    .trim();
}

export function when(t) {
  var d = new Date(t);
  if (isNaN(d)) return '';
  if (d.toDateString() === new Date().toDateString()) return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  return d.toLocaleDateString([], { month: 'short', day: 'numeric' });
}

export function status(text) { els.status.textContent = text || ''; }

export function queryKeep(extra) {
  var q = new URLSearchParams(location.search);
  var out = new URLSearchParams();
  ['label', 'q', 'folder'].forEach(function (k) { if (q.get(k)) out.set(k, q.get(k)); });
  Object.keys(extra || {}).forEach(function (k) { out.set(k, extra[k]); });
  var s = out.toString();
  return '/notes' + (s ? '?' + s : '');
}
