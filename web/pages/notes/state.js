// The notes page's state: timings, the Markdown line patterns, the one state object and what
// follows from it alone (who may edit, the body's groups of lines, a line split or joined by a
// key, the list rows' text, the sharing list, the versions shown). No DOM here: the view and the
// events build on it, and the page's unit tests run it under node.

export var SAVE_DELAY_MS = 800;
export var SESSION_GAP_MS = 15 * 60 * 1000;
export var RETRY_MS = 3000;
export var SHEET_AUTOSAVE_MS = 3000;
export var KEEPALIVE_MAX = 60000;  // what a request that outlives the page may carry
export var LABEL_COLOURS = ['#6366f1', '#ef4444', '#f97316', '#eab308', '#22c55e', '#06b6d4', '#ec4899'];

export var FENCE_OPEN = /^\s*(```|~~~)/;
export var FENCE_ONLY = /^\s*(`{3,}|~{3,})\s*$/;
export var LIST_LINE = /^\s*(?:[-*+]|\d+\.)\s/;
export var LIST_PARTS = /^(\s*)([-*+]|\d+\.)(\s+)(\[[ xX]\]\s+)?/;
export var LINE_MARKUP = /^\s*(?:#{1,6}\s+|>\s?|(?:[-*+]|\d+\.)\s+(?:\[[ xX]\]\s+)?)?/;

export var state = {
  notes: [], labels: [], folders: [], note: null, lines: [], raw: null, session: '', lastEdit: 0,
  timer: 0, dirty: false, version: null, title: '', sheet: null, sheetWasXlsx: false, sheetTimer: 0,
  internal: false, ta: null, email: ''
};

export function canEdit() { return !!(state.note && state.note.can_edit); }

export function newToken() {
  var r = '';
  for (var i = 0; i < 4; i++) r += Math.floor(Math.random() * 36).toString(36);
  return 's' + Date.now().toString(36) + r;
}

// The list's link with the label, search and folder of `search` (a location's query) kept and
// `extra` added.
export function queryKeep(search, extra) {
  var q = new URLSearchParams(search);
  var out = new URLSearchParams();
  ['label', 'q', 'folder'].forEach(function (k) { if (q.get(k)) out.set(k, q.get(k)); });
  Object.keys(extra || {}).forEach(function (k) { out.set(k, extra[k]); });
  var s = out.toString();
  return '/notes' + (s ? '?' + s : '');
}

export function localPart(addr) {
  var a = String(addr || '');
  var at = a.indexOf('@');
  return at > 0 ? a.slice(0, at) : a;
}

// ---- text ----

// The note policy stores text with character references (">" as "&gt;"); the editor works on
// the characters. Only references are touched, so markup in the body stays as written. The
// common names are known here; any other name is read by the browser.
var NAMED = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };
var decoder = null;
export function decodeRefs(s) {
  s = String(s == null ? '' : s);
  if (s.indexOf('&') < 0) return s;
  return s.replace(/&(?:#(\d{1,7})|#[xX]([0-9a-fA-F]{1,6})|([a-zA-Z][a-zA-Z0-9]{1,31}));/g, function (m, dec, hex, name) {
    if (name) {
      if (Object.prototype.hasOwnProperty.call(NAMED, name)) return NAMED[name];
      decoder = decoder || document.createElement('textarea');
      decoder.innerHTML = m;
      return decoder.value;
    }
    var code = dec ? parseInt(dec, 10) : parseInt(hex, 16);
    if (!code || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return '\ufffd';
    return String.fromCodePoint(code);
  });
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

// A list row's title and snippet: the title, else the body's first line with text.
export function rowTitle(n) {
  if (n.kind === 'sheet') return { title: strip(decodeRefs(n.title)) || 'Untitled sheet', snippet: '' };
  var title = strip(decodeRefs(n.title));
  var lines = decodeRefs(n.body).split('\n');
  var rest = lines;
  if (!title) {
    for (var i = 0; i < lines.length; i++) {
      if (strip(lines[i])) { title = strip(lines[i]); rest = lines.slice(i + 1); break; }
    }
  }
  var snippet = strip(rest.join(' ').replace(/\s+/g, ' ')).slice(0, 90);
  return { title: title || 'Untitled', snippet: snippet };
}

// ---- the body as groups of lines ----

// Fences, lists, quotes and tables are groups of lines; every other line is one of its own.
export function buildGroups(lines) {
  var out = [];
  var i = 0, n = lines.length;
  while (i < n) {
    var l = lines[i], j = i + 1, kind = 'line';
    if (FENCE_OPEN.test(l)) {
      kind = 'fence';
      while (j < n && !FENCE_ONLY.test(lines[j])) j++;
      j = Math.min(j + 1, n);
    } else if (LIST_LINE.test(l)) {
      kind = 'list';
      while (j < n && lines[j].trim() !== '' && (LIST_LINE.test(lines[j]) || /^\s/.test(lines[j]))) j++;
    } else if (l.charAt(0) === '>') {
      kind = 'quote';
      while (j < n && lines[j].charAt(0) === '>') j++;
    } else if (l.charAt(0) === '|') {
      kind = 'table';
      while (j < n && lines[j].charAt(0) === '|') j++;
    }
    out.push({ start: i, end: j - 1, kind: kind });
    i = j;
  }
  return out;
}
export function groupAt(line) {
  var gs = buildGroups(state.lines);
  for (var i = 0; i < gs.length; i++) if (line >= gs[i].start && line <= gs[i].end) return gs[i];
  return { start: line, end: line, kind: 'line' };
}
// The lines edited raw for a click on `line`: fences and tables whole, every other line alone.
export function rawRangeFor(line) {
  var g = groupAt(line);
  if (g.kind === 'fence' || g.kind === 'table') return { start: g.start, count: g.end - g.start + 1 };
  return { start: line, count: 1 };
}
export function spliceLines(start, count, parts) {
  Array.prototype.splice.apply(state.lines, [start, count].concat(parts));
}

// Enter in line text `v` with the selection s..end: the lines that replace it and where the
// caret goes (`at` lines below the edited one, at `caret`: an offset or 'end'). A list item goes
// on as the next item (numbered one up, a task unticked); an empty item ends the list.
export function splitAtEnter(v, s, end) {
  var before = v.slice(0, s), after = v.slice(end);
  var m = LIST_PARTS.exec(v);
  if (!m) return { parts: [before, after], at: 1, caret: 0 };
  var marker = /^\d+\.$/.test(m[2]) ? (parseInt(m[2], 10) + 1) + '.' : m[2];
  var prefix = m[1] + marker + ' ' + (m[4] ? '[ ] ' : '');
  if (after !== '') return { parts: [before, prefix + after], at: 1, caret: prefix.length };
  if (v.slice(m[0].length).trim() === '') return { parts: [''], at: 0, caret: 0 };
  return { parts: [before, prefix], at: 1, caret: 'end' };
}

// ---- saving ----

// Note `note` as saved with title and body: the list shows what was saved, with the character
// references the server stores it with again (escapeTitle: the page's escaping of the title).
export function takeSaved(note, title, body, escapeTitle) {
  note.title = escapeTitle ? escapeTitle(title) : title;
  if (note.kind !== 'sheet') note.body = body.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  else note.body = body;
  note.updated_at = new Date().toISOString();
  // The first save of an editing session adds a version; later ones refresh it.
  if (state.note === note && !state.sessionSaved) {
    state.sessionSaved = true;
    note.version_count = (note.version_count || 0) + 1;
    return true;
  }
  return false;
}

// ---- labels, sharing, versions ----

// The label ids `have` with label `id` on or off.
export function labelIdsWith(have, id, on) {
  var ids = have.filter(function (x) { return x !== id; });
  if (on) ids.push(id);
  return ids;
}

// Adds address `value` to the sharing list `people` (once); returns the refusal's text, or ''.
export function addPerson(people, value) {
  var v = String(value).trim().toLowerCase();
  if (!/^\S+@\S+\.\S+$/.test(v)) return 'Enter a valid email address';
  if (v === String(state.email).toLowerCase()) return 'That’s you — you already own this note';
  if (!people.some(function (p) { return p.shared_with === v; })) people.push({ shared_with: v, can_edit: false });
  return '';
}
// The shares to save: everyone's (when on) first, then each person's.
export function sharesOf(people, everyone, everyoneEdits) {
  var shares = people.map(function (p) { return { shared_with: p.shared_with, can_edit: p.can_edit }; });
  if (everyone) shares.unshift({ shared_with: '*', can_edit: everyoneEdits });
  return shares;
}

// The 100 newest versions, newest first (the later id first within one instant).
export function newestVersions(versions) {
  return (versions || []).slice().sort(function (a, b) {
    return (new Date(b.created_at) - new Date(a.created_at)) || (b.id - a.id);
  }).slice(0, 100);
}

// The alt text of a pasted image's Markdown: its file name without the marks that would end it.
export function imageText(name) {
  var t = String(name || '').replace(/[\[\]()]/g, '').trim();
  return t || 'image';
}

// The folder rows: All Notes, then the folders by name.
export function folderRows(folders) {
  return [{ id: 0, name: 'All Notes', note_count: 0 }].concat(folders.slice().sort(function (a, b) {
    return String(a.name).localeCompare(String(b.name));
  }));
}

// The list's link for folder `folder` (0: all notes), keeping the label of `search`.
export function folderLink(search, folder) {
  var q = new URLSearchParams(search);
  var out = new URLSearchParams();
  if (folder) out.set('folder', folder);
  if (q.get('label')) out.set('label', q.get('label'));
  var s = out.toString();
  return '/notes' + (s ? '?' + s : '');
}

// What an import's outcomes come to: the files imported, and each failure's notice.
export function importOutcome(outcomes) {
  var failed = [], imported = 0;
  (outcomes || []).forEach(function (o) {
    if (o.kind === 'error') failed.push((o.filename || 'file') + ': ' + (o.error || 'failed'));
    else imported++;
  });
  return { imported: imported, failed: failed };
}
