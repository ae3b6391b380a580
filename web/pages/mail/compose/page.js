// The compose page's ground in the document: the page's data island, its fields, the error
// banner, and text from markup.

export var data = window.__qvCompose || {};
export function $(id) { return document.getElementById(id); }
export var els = {
  to: $('to'), cc: $('cc'), bcc: $('bcc'), subject: $('subject'), editor: $('editor'), suggestions: $('to-suggestions')
};

// escape.js, loaded before this script.
export function escapeHtml(s) { return window.escapeHtml(s); }

export function stripTags(html) {
  var d = document.createElement('div');
  d.innerHTML = html;
  return (d.innerText || d.textContent || '').trim();
}

export function showError(text) {
  $('error-text').textContent = text;
  $('error-banner').classList.remove('hidden');
  $('error-banner').classList.add('flex');
}
export function hideError() {
  $('error-banner').classList.add('hidden');
  $('error-banner').classList.remove('flex');
}

// Shows or hides one of the page's overlays (flex when shown).
export function showOverlay(id, on) {
  $(id).classList.toggle('hidden', !on);
  $(id).classList.toggle('flex', on);
}

// The Cc and Bcc buttons show only while their row is hidden.
export function syncToggles() {
  $('show-cc').classList.toggle('hidden', !$('cc-row').classList.contains('hidden'));
  $('show-bcc').classList.toggle('hidden', !$('bcc-row').classList.contains('hidden'));
}
