// The file viewer's state: the entry shown, the editing and the lease, the sheet editor's save
// bookkeeping, and what follows from them alone. No DOM here: the page's unit tests run it under
// node.

export var HEARTBEAT_DEFAULT = 15000;
export var SHEET_AUTOSAVE_MS = 3000;
export var state = { file: null, editable: false, holding: false, timer: 0, dirty: false, saving: false, autosave: 0 };
// The sheet editor: its controller, the relay handle, and the log position of the save asked for.
export var sheet = { ctrl: null, relay: null, converted: false, seq: null, saving: false, again: false };

// "anna@example.org" → "anna"; a refusal that names nobody → "someone else".
export function holderName(holder) {
  var h = String(holder || '');
  if (!h) return 'someone else';
  var at = h.indexOf('@');
  return at > 0 ? h.slice(0, at) : h;
}

// A body with no markup at all is Markdown (a converted .md or .txt): shown rendered.
export function looksLikeHTML(body) { return /<[a-z!\/][^>]*>/i.test(body); }

// A link the toolbar may insert: web and mail addresses; a bare host gets https; any other
// scheme none ('').
export function safeLink(url) {
  var u = String(url || '').trim();
  if (/^(https?:|mailto:)/i.test(u)) return u;
  if (/^[a-z][a-z0-9+.\-]*:/i.test(u)) return '';
  return u ? 'https://' + u : '';
}

// How often the lease is renewed for the server's heartbeat (ms): 2 s early, at least every 5 s.
export function renewEvery(heartbeatMs) { return Math.max(5000, (heartbeatMs || HEARTBEAT_DEFAULT) - 2000); }

export function bytesToBase64(bytes) {
  var u8 = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  var bin = '';
  for (var i = 0; i < u8.length; i += 0x8000) bin += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
  return btoa(bin);
}

// The save of a workbook's bytes for entry id named name, with the relay's log position the
// bytes hold when one was asked for (taken: the next save asks again).
export function sheetUpdate(id, name, bytes) {
  var body = { id: id, name: name, body: 'xlsx:b64:' + bytesToBase64(bytes), encoding: 'xlsx' };
  if (sheet.seq !== null && sheet.seq !== undefined) body.relay_seq = sheet.seq;
  sheet.seq = null;
  return body;
}

// The line naming how many edit a shared sheet ('' when only this reader does).
export function peersText(peers) {
  var n = Array.isArray(peers) ? peers.length : 0;
  return n > 1 ? n + ' editing' : '';
}
