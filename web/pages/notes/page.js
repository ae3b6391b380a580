// The notes page's ground in the document: its elements (filled at start), notices, the status
// line, the phone layout, JSON islands, Markdown through the page's cleaner and dates.

import { readJSON as readIsland } from '../shared/dom.js';

export var els = {};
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
export function status(text) { els.status.textContent = text || ''; }

export function markdown(md) {
  var html = window.marked ? window.marked.parse(String(md), { gfm: true, breaks: true }) : window.escapeHtml(md);
  return window.qvSafeHTML ? window.qvSafeHTML.note(html) : window.escapeHtml(md);
}
export function markdownInline(md) {
  var html = window.marked ? window.marked.parseInline(String(md), { gfm: true, breaks: true }) : window.escapeHtml(md);
  return window.qvSafeHTML ? window.qvSafeHTML.note(html) : window.escapeHtml(md);
}

export function when(t) {
  var d = new Date(t);
  if (isNaN(d)) return '';
  if (d.toDateString() === new Date().toDateString()) return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  return d.toLocaleDateString([], { month: 'short', day: 'numeric' });
}

export function currentFolder() { return Number(new URLSearchParams(location.search).get('folder')) || 0; }
