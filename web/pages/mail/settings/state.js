// The settings page's rules, without the page: the upload types as stored, the kept chat
// notification scope, and what a signature may hold.

// Lower case, split at commas, semicolons and blanks, no leading dots, a-z and 0-9 only,
// no repeats; "*" alone stays.
export function normaliseTypes(text) {
  var t = text.trim();
  if (t === '*') return '*';
  var seen = {}, out = [];
  t.toLowerCase().split(/[,;\s]+/).forEach(function (part) {
    var ext = part.replace(/^\.+/, '').replace(/[^a-z0-9]/g, '');
    if (ext && !seen[ext]) { seen[ext] = true; out.push(ext); }
  });
  return out.join(',');
}

// The chat notification scope kept in this browser, when it is one the page offers.
export function storedScope(value) { return value === 'dm' || value === 'all' ? value : ''; }

// ---- Signature ------------------------------------------------------------------------------

var SIGNATURE_TAGS = { B: 1, STRONG: 1, I: 1, EM: 1, U: 1, A: 1, BR: 1, P: 1, DIV: 1, SPAN: 1 };

// What a signature does with an element (tag name in capitals): 'keep' it, 'drop' it with all
// it holds (script-like ones), or 'unwrap' it (its content stays in its place).
export function signatureTag(tag) {
  if (SIGNATURE_TAGS[tag]) return 'keep';
  return /^(SCRIPT|STYLE|IFRAME|OBJECT|EMBED)$/.test(tag) ? 'drop' : 'unwrap';
}

// Whether a kept element keeps an attribute: only a link's http(s) or mailto address.
export function signatureKeepsAttribute(tag, name, value) {
  return tag === 'A' && name === 'href' && /^(https?:|mailto:)/i.test(String(value).trim());
}
