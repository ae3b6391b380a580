// Drawing the compose page: a suggestion row, an attachment chip, the quoted message and the
// reply's and forward's opening lines. What a click does comes in as an argument.
import { el } from '../../shared/dom.js';
import { escapeHtml } from './page.js';
import { formatSize } from './state.js';

// One suggestion of the To field; onPick runs on mouse-down, before the field loses focus.
export function suggestionItem(c, onPick) {
  var li = el('li', 'qv-suggest-item flex cursor-pointer items-center gap-3 px-3 py-2 text-sm hover:bg-gray-50');
  li.setAttribute('role', 'option');
  var name = c.contact_name || c.contact_email;
  var badge = el('span', 'qv-suggest-badge flex h-7 w-7 shrink-0 items-center justify-center rounded-full text-xs font-semibold',
    (name.trim()[0] || '?').toUpperCase());
  var text = el('span', 'min-w-0 flex-1');
  var n = el('span', 'block truncate font-medium text-gray-900', name);
  var a = el('span', 'block truncate text-xs text-gray-500', c.contact_email);
  text.appendChild(n);
  if (c.contact_name) text.appendChild(a);
  li.appendChild(badge);
  li.appendChild(text);
  li.addEventListener('mousedown', function (e) { e.preventDefault(); onPick(); });
  return li;
}

// One attached file with its size and a remove button.
export function attachmentChip(f, onRemove) {
  var li = el('li', 'qv-chip');
  var name = el('span', 'max-w-[14rem] truncate font-medium', f.name);
  var size = el('span', 'text-xs text-gray-500', formatSize(f.size));
  var rm = el('button', 'rounded-full p-0.5 text-gray-400 hover:bg-gray-200 hover:text-gray-700');
  rm.type = 'button';
  rm.setAttribute('aria-label', 'Remove ' + f.name);
  rm.innerHTML = '<svg class="h-3.5 w-3.5" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.5" stroke-linecap="round"><path d="M18 6 6 18M6 6l12 12"/></svg>';
  rm.addEventListener('click', onRemove);
  li.appendChild(name);
  li.appendChild(size);
  li.appendChild(rm);
  return li;
}

// Quoted mail lands inside this page: its class attributes would pick up the page's own
// utilities (fixed, inset-0, z-50), so they go, and the quote sits in a box that contains
// whatever it still positions, as the message view's body box does.
export function quotedHTML(m) {
  var inner;
  if (m.body_html) {
    var tpl = document.createElement('template');
    tpl.innerHTML = m.body_html;
    tpl.content.querySelectorAll('[class]').forEach(function (e) { e.removeAttribute('class'); });
    inner = tpl.innerHTML;
  } else {
    inner = '<pre>' + escapeHtml(m.body_text || '') + '</pre>';
  }
  return '<div class="qv-quoted-mail" style="contain:paint;position:relative;isolation:isolate">' + inner + '</div>';
}

// The forward's body: an empty line, then the header block and the quote.
export function forwardBody(fwd, date, subject, quote) {
  return '<p><br></p><div>---------- Forwarded message ----------<br>' +
    'From: ' + escapeHtml(fwd.from) + '<br>Date: ' + escapeHtml(date) + '<br>Subject: ' + escapeHtml(subject || '') +
    '<br><br>' + quote + '</div>';
}

// The reply's body: an empty line, who wrote when, and the quote in a block quote.
export function replyBody(date, sender, quote) {
  return '<p><br></p><div>On ' + escapeHtml(date) + ', ' + escapeHtml(sender) + ' wrote:</div>' +
    '<blockquote style="border-left:2px solid #ccc;margin:0 0 0 .8ex;padding-left:1ex;color:#555">' + quote + '</blockquote>';
}

// The prefilled body, line by line.
export function prefillBody(text) {
  return String(text).split(/\r?\n/).map(escapeHtml).join('<br>');
}
