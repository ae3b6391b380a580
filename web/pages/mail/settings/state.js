// The settings page's rules, without the page: the upload types as stored and the answer of a
// save.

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
