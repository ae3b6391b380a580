// The draft's rules, without the page: recipients as typed and as sent, the suggestion picked
// into the To field, the reply's and the forward's subject, addresses and header lines, file
// sizes, the time a scheduled message may go, and whether the person typed anything.

// ---- Recipients -----------------------------------------------------------------------------

// The address being typed: the part after the last comma.
export function lastPart(v) {
  var i = v.lastIndexOf(',');
  return (i < 0 ? v : v.slice(i + 1)).trim();
}

// The To field after picking address for the part being typed.
export function pickInto(v, address) {
  var cut = v.lastIndexOf(',');
  var head = cut < 0 ? '' : v.slice(0, cut + 1) + ' ';
  return head + address + ', ';
}

// A recipients field as sent: trimmed addresses, empty ones dropped, joined by ", ".
export function normalizeRecipients(v) {
  return v.split(',').map(function (s) { return s.trim(); }).filter(function (s) { return s; }).join(', ');
}

// An address list as stored: a list, or its JSON text; anything else is none.
export function addrList(v) {
  if (!v) return [];
  if (typeof v === 'string') { try { v = JSON.parse(v); } catch (e) { return []; } }
  return Array.isArray(v) ? v : [];
}

// Reply-all's Cc: the original's To and Cc, once each (case aside), without its sender, its
// reply-to address and the account itself.
export function replyAllCc(m, self) {
  var seen = {}, cc = [];
  var skip = [(m.from_address || '').toLowerCase(), (m.reply_to || '').toLowerCase(), (self || '').toLowerCase()];
  addrList(m.to_address).concat(addrList(m.cc_address)).forEach(function (a) {
    var addr = (a && (a.address || a.Address) || '').trim();
    var key = addr.toLowerCase();
    if (!addr || skip.indexOf(key) >= 0 || seen[key]) return;
    seen[key] = true;
    cc.push(addr);
  });
  return cc;
}

// ---- Reply and forward ----------------------------------------------------------------------

// The original's date for the quote's header line ("May 4, 2026 at 9:05 AM"), '' without one.
export function quoteDate(m) {
  var t = m.date && m.date.Valid ? m.date.Time : (m.internal_date && m.internal_date.Valid ? m.internal_date.Time : '');
  var d = t ? new Date(t) : null;
  if (!d || isNaN(d.getTime())) return '';
  return d.toLocaleDateString('en-US', { month: 'long', day: 'numeric', year: 'numeric' }) + ' at ' +
    d.toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit' });
}

// The reply's fields: To (the reply-to address, else the sender), the subject and who wrote.
export function replyFields(m) {
  return { to: m.reply_to || m.from_address || '', subject: 'Re: ' + (m.subject || ''), sender: m.from_name || m.from_address || '' };
}

// The forward's fields: the subject and the From line of its header block.
export function forwardFields(m) {
  return { subject: 'Fwd: ' + (m.subject || ''), from: (m.from_name ? m.from_name + ' ' : '') + '<' + (m.from_address || '') + '>' };
}

// ---- Attachments ----------------------------------------------------------------------------

export function formatSize(n) {
  if (n < 1024) return n + ' B';
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
  return (n / 1024 / 1024).toFixed(1) + ' MB';
}

// ---- Schedule -------------------------------------------------------------------------------

// Why a picked time (a datetime-local value) cannot be used at now (ms), or '' when it can.
export function scheduleProblem(value, now) {
  if (!value) return 'Please pick a date and time';
  var d = new Date(value);
  if (isNaN(d.getTime())) return 'Invalid date/time';
  if (d.getTime() <= now) return 'Schedule time must be in the future';
  return '';
}

// now (ms) plus some hours.
export function hoursAhead(now, hours) { return new Date(now + hours * 3600 * 1000); }

// ---- Typed text -----------------------------------------------------------------------------

var TEXT_FIELDS = ['to', 'cc', 'bcc', 'subject', 'body'];

// The draft as compared: each text field trimmed (blanks alone are nothing typed), the files
// as a list of their own.
export function draftSnapshot(d) {
  var out = { files: (d.files || []).slice() };
  TEXT_FIELDS.forEach(function (k) { out[k] = String(d[k] || '').trim(); });
  return out;
}

// Whether the draft now differs from how the page offered it (start): a field typed in or
// changed, a file added or removed. Without a start nothing was offered yet, so nothing typed.
export function draftChanged(start, now) {
  if (!start) return false;
  if (TEXT_FIELDS.some(function (k) { return start[k] !== now[k]; })) return true;
  if (start.files.length !== now.files.length) return true;
  return start.files.some(function (f, i) { return f !== now.files[i]; });
}
