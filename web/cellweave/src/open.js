// Opening bytes into a Book: CSV (UTF-8, BOM dropped, delimiter detected) or an XLSX workbook
// (sheets, every string form, numbers, booleans, errors, formulas, number formats, column
// widths, row heights, bold, italic and fill).
import Papa from 'papaparse';
import { unzipSync, strFromU8 } from 'fflate';
import { Book, MAX_ROW, MAX_COL } from './book.js';
import { walk, attr, sharedStrings } from './xml.js';

// Text that IronCalc would read as something other than text gets the quote prefix.
const needsQuote = s => /^[=+\-0-9.'(#$€£¥%]/.test(s) || /^(true|false)$/i.test(s);
export const PX_PER_CHAR = 7, PX_PAD = 5;

function decodeUtf8(bytes) {
  let text = new TextDecoder('utf-8').decode(bytes);
  if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
  return text;
}

// The delimiter that splits the first lines most often and most evenly (outside quotes); the
// library's own guess gives up on short files with a trailing line end.
export function guessDelimiter(text) {
  const lines = [];
  let cur = '', quoted = false;
  for (let i = 0; i < text.length && lines.length < 20; i++) {
    const ch = text[i];
    if (ch === '"') quoted = !quoted;
    if (!quoted && (ch === '\n' || ch === '\r')) { if (cur) lines.push(cur); cur = ''; continue; }
    cur += ch;
  }
  if (cur && lines.length < 20) lines.push(cur);
  let best = ',', bestScore = 0;
  for (const d of [',', ';', '\t', '|']) {
    const counts = lines.map(l => { let n = 0, q = false; for (const ch of l) { if (ch === '"') q = !q; else if (!q && ch === d) n++; } return n; });
    const hits = counts.filter(n => n > 0).length;
    const even = counts.filter(n => n === counts[0]).length;
    const score = counts[0] > 0 ? hits * 2 + even : 0;
    if (score > bestScore) { best = d; bestScore = score; }
  }
  return best;
}

export function openCSV(bytes) {
  const book = Book.empty();
  const text = decodeUtf8(bytes);
  if (!text.trim()) return book;
  const parsed = Papa.parse(text, { delimiter: guessDelimiter(text), skipEmptyLines: false });
  let rows = parsed.data;
  while (rows.length && rows[rows.length - 1].length === 1 && rows[rows.length - 1][0] === '') rows.pop();
  const m = book.model, sid = book.idAt(0);
  book.batch(() => {
    rows.slice(0, MAX_ROW).forEach((line, i) => line.slice(0, MAX_COL).forEach((v, j) => {
      if (v !== '') { m.setUserInput(0, i + 1, j + 1, v); book.grow(sid, i + 1, j + 1); book.noteInput(sid, 0, i + 1, j + 1, v); }
    }));
    book.evaluate();
  });
  return book;
}

const NS_R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
function xml(files, path) {
  const f = files[path];
  if (!f) return null;
  const doc = new DOMParser().parseFromString(strFromU8(f), 'application/xml');
  if (doc.getElementsByTagName('parsererror').length) throw new Error('unreadable part ' + path);
  return doc;
}
const kids = (el, name) => el ? Array.from(el.getElementsByTagName(name)) : [];
const first = (el, name) => (el ? el.getElementsByTagName(name)[0] : undefined) || null;
function resolve(base, target) {
  if (target.startsWith('/')) return target.slice(1);
  const parts = base.split('/'); parts.pop();
  for (const seg of target.split('/')) { if (seg === '..') parts.pop(); else if (seg !== '.') parts.push(seg); }
  return parts.join('/');
}
function rels(files, path) {
  const doc = xml(files, path), map = {};
  for (const r of kids(doc, 'Relationship')) map[r.getAttribute('Id')] = r.getAttribute('Target');
  return map;
}
export function cellRef(ref) {
  const m = /^\$?([A-Z]{1,3})\$?(\d+)$/.exec(ref || '');
  if (!m) return null;
  let col = 0;
  for (const ch of m[1]) col = col * 26 + ch.charCodeAt(0) - 64;
  return { row: +m[2], col };
}
const BUILTIN_FMT = { 0: 'general', 1: '0', 2: '0.00', 3: '#,##0', 4: '#,##0.00', 9: '0%', 10: '0.00%', 11: '0.00E+00',
  12: '# ?/?', 14: 'm/d/yyyy', 15: 'd-mmm-yy', 16: 'd-mmm', 17: 'mmm-yy', 18: 'h:mm AM/PM', 19: 'h:mm:ss AM/PM',
  20: 'h:mm', 21: 'h:mm:ss', 22: 'm/d/yyyy h:mm', 37: '#,##0 ;(#,##0)', 38: '#,##0 ;[Red](#,##0)', 45: 'mm:ss', 46: '[h]:mm:ss', 47: 'mmss.0', 48: '##0.0E+0', 49: '@' };

function readStyles(files) {
  const doc = xml(files, 'xl/styles.xml');
  const fmts = { ...BUILTIN_FMT };
  for (const f of kids(first(doc, 'numFmts'), 'numFmt')) fmts[f.getAttribute('numFmtId')] = f.getAttribute('formatCode');
  const fonts = kids(first(doc, 'fonts'), 'font').map(f => ({ b: !!first(f, 'b') && first(f, 'b').getAttribute('val') !== '0', i: !!first(f, 'i') && first(f, 'i').getAttribute('val') !== '0' }));
  const fills = kids(first(doc, 'fills'), 'fill').map(f => {
    const p = first(f, 'patternFill'), fg = first(p, 'fgColor');
    const rgb = fg && fg.getAttribute('rgb');
    return p && p.getAttribute('patternType') === 'solid' && rgb && /^[0-9A-Fa-f]{8}$/.test(rgb) ? '#' + rgb.slice(2).toUpperCase() : null;
  });
  return kids(first(doc, 'cellXfs'), 'xf').map(x => {
    const font = fonts[+x.getAttribute('fontId') || 0] || {};
    const fmt = fmts[x.getAttribute('numFmtId') || '0'];
    return { fmt: fmt && fmt !== 'General' ? fmt : 'general', b: !!font.b, i: !!font.i, fill: fills[+x.getAttribute('fillId') || 0] || null };
  });
}

export function openXLSX(bytes) {
  const files = unzipSync(bytes);
  const wb = xml(files, 'xl/workbook.xml');
  if (!wb) throw new Error('not a workbook');
  const wbRels = rels(files, 'xl/_rels/workbook.xml.rels');
  const strings = files['xl/sharedStrings.xml'];
  const shared = strings ? sharedStrings(strFromU8(strings)) : [];
  const styles = files['xl/styles.xml'] ? readStyles(files) : [];
  const book = Book.blank();
  const m = book.model;
  const sheets = kids(first(wb, 'sheets'), 'sheet');
  if (!sheets.length) { book.renameIndex(0, 'Sheet1'); return book; }
  // Held evaluation: the model would otherwise evaluate the workbook after each new sheet and style.
  book.batch(() => {
    sheets.forEach((s, idx) => {
      if (idx > 0) m.newSheet();
      // A temporary name first: the model's own name for a new sheet may be one the workbook
      // uses for a later sheet.
      book.renameIndex(idx, '~cellweave-' + idx);
      const target = wbRels[s.getAttributeNS(NS_R, 'id') || s.getAttribute('r:id')];
      const path = target ? resolve('xl/workbook.xml', target) : null;
      if (!path || !files[path]) return;
      try { readSheet(book, idx, strFromU8(files[path]), shared, styles); }
      catch (e) { throw new Error('unreadable part ' + path + ' (' + e.message + ')'); }
    });
    sheets.forEach((s, idx) => book.renameIndex(idx, s.getAttribute('name') || 'Sheet' + (idx + 1)));
    book.evaluate();
  });
  m.setSelectedSheet(0);
  return book;
}

function readSheet(book, idx, text, shared, styles) {
  const m = book.model, sid = book.idAt(idx);
  const styled = [];
  let nextRow = 1, r = 0, nextCol = 1, skipRow = false;
  let cell = null, field = null;  // the open <c> and which of its children gathers text
  walk(text, {
    open(name, a) {
      if (cell) {
        if (name === 'f') { cell.f = ''; field = 'f'; }
        else if (name === 'v') { cell.v = ''; field = 'v'; }
        else if (name === 'is') cell.is = '';
        else if (name === 'rPh') cell.rph++;
        else if (name === 't' && cell.is !== null && !cell.rph) field = 'is';
        return;
      }
      if (name === 'c') {
        if (skipRow) return;
        const ref = cellRef(attr(a, 'r'));
        const col = ref ? ref.col : nextCol;
        nextCol = col + 1;
        cell = { col, s: attr(a, 's'), t: attr(a, 't') || 'n', f: null, v: null, is: null, rph: 0 };
      } else if (name === 'row') {
        r = +attr(a, 'r') || nextRow;
        nextRow = r + 1;
        nextCol = 1;
        skipRow = r > MAX_ROW;
        const ht = parseFloat(attr(a, 'ht'));
        if (!skipRow && ht > 0 && attr(a, 'customHeight') === '1') m.setRowsHeight(idx, r, r, Math.round(ht * 4 / 3));
      } else if (name === 'col') {
        const w = parseFloat(attr(a, 'width'));
        const lo = +attr(a, 'min'), hi = Math.min(+attr(a, 'max'), MAX_COL);
        if (w > 0 && lo >= 1 && hi >= lo && hi - lo < 1024) m.setColumnsWidth(idx, lo, hi, Math.round(w * PX_PER_CHAR + PX_PAD));
      }
    },
    close(name) {
      if (!cell) return;
      if (name === 'f' || name === 'v' || name === 't') { field = null; return; }
      if (name === 'rPh') { cell.rph--; return; }
      if (name !== 'c') return;
      const c = cell;
      cell = null;
      if (c.col > MAX_COL) return;
      const st = styles[+c.s || 0];
      const input = cellInput(c, shared);
      if (input !== null && input !== '') { m.setUserInput(idx, r, c.col, input); book.grow(sid, r, c.col); book.noteInput(sid, idx, r, c.col, input); }
      if (st && (st.b || st.i || st.fill || (st.fmt !== 'general' && input !== null))) { styled.push([r, c.col, st]); book.markStyled(sid, r, r); }
    },
    text(s) { if (field) cell[field] += s; },
  });
  // Runs of one style down a column become one range: far fewer calls than cell by cell.
  styled.sort((a, b) => a[1] - b[1] || a[0] - b[0]);
  for (let i = 0; i < styled.length;) {
    const [r, col, st] = styled[i];
    let j = i + 1;
    while (j < styled.length && styled[j][1] === col && styled[j][2] === st && styled[j][0] === r + (j - i)) j++;
    const area = { sheet: idx, row: r, column: col, width: 1, height: j - i };
    if (st.fmt !== 'general') m.updateRangeStyle(area, 'num_fmt', st.fmt);
    if (st.b) m.updateRangeStyle(area, 'font.b', 'true');
    if (st.i) m.updateRangeStyle(area, 'font.i', 'true');
    if (st.fill) m.updateRangeStyle(area, 'fill.color', st.fill);
    i = j;
  }
}

// The input a cell's parts stand for: its formula, else its value as its type says.
function cellInput(c, shared) {
  if (c.f) return '=' + c.f;
  const raw = c.v;
  switch (c.t) {
    case 's': { const s = shared[+raw]; return raw === null || s === undefined ? null : needsQuote(s) ? "'" + s : s; }
    case 'inlineStr': { const s = c.is || ''; return needsQuote(s) ? "'" + s : s; }
    case 'str': return raw === null ? null : needsQuote(raw) ? "'" + raw : raw;
    case 'b': return raw === null ? null : raw === '1' || raw === 'true' ? 'TRUE' : 'FALSE';
    case 'e': return raw;
    case 'd': return raw;
    default: {
      if (raw === null || raw === '') return null;
      const n = Number(raw);
      if (!Number.isFinite(n)) return null;
      // Dates stay serials; the workbook's number format is applied after.
      return raw;
    }
  }
}
