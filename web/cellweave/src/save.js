// Writing a Book as an XLSX workbook, byte for byte the same for the same content: parts in a
// fixed order, fixed ZIP times, shared strings and styles numbered by first use, nothing
// generated per save (no dates, no ids).
import { zipSync, strToU8 } from 'fflate';
import { ByteWriter } from './bytes.js';
import { PX_PER_CHAR, PX_PAD } from './open.js';

const FIXED_TIME = new Date(Date.UTC(1980, 0, 1, 0, 0, 0));
const MAIN = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const PKG_REL = 'http://schemas.openxmlformats.org/package/2006/relationships';
const HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n';
const BUILTIN_IDS = { 'general': 0, '0': 1, '0.00': 2, '#,##0': 3, '#,##0.00': 4, '0%': 9, '0.00%': 10, '0.00E+00': 11,
  'm/d/yyyy': 14, 'd-mmm-yy': 15, 'd-mmm': 16, 'mmm-yy': 17, 'h:mm': 20, 'h:mm:ss': 21, 'm/d/yyyy h:mm': 22, '@': 49 };
// IronCalc types: number, text, boolean, error.
const T_NUMBER = 1, T_TEXT = 2, T_BOOL = 4, T_ERROR = 16;

const esc = s => String(s).replace(/[&<>"]/g, c => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' }[c]))
  .replace(/[\u0000-\u0008\u000B\u000C\u000E-\u001F]/g, '');
function colName(c) { let s = ''; while (c > 0) { const r = (c - 1) % 26; s = String.fromCharCode(65 + r) + s; c = (c - r - 1) / 26; } return s; }

// The serial of a date shown as text: IronCalc gives a date cell's content in its format, so
// the format tells the order of day, month and year.
function dateSerial(text, fmt) {
  const parts = /^(\d{1,4})[-/.](\d{1,2})[-/.](\d{1,4})$/.exec(text.trim());
  if (!parts) return null;
  const order = (String(fmt || '').toLowerCase().replace(/"[^"]*"|\[[^\]]*\]/g, '').match(/[ymd]/g) || [])
    .filter((c, i, a) => a.indexOf(c) === i).join('');
  const n = [+parts[1], +parts[2], +parts[3]];
  let y, mo, d;
  if (parts[1].length === 4) [y, mo, d] = n;
  else if (order.startsWith('d')) [d, mo, y] = n;
  else [mo, d, y] = n;
  if (y < 100) y += y < 30 ? 2000 : 1900;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return null;
  const serial = Date.UTC(y, mo - 1, d) / 86400000 + 25569;
  return serial < 61 ? serial - 1 : serial;  // Excel's serials count a 29 February 1900
}

class Styles {
  constructor() { this.xfs = [['general', false, false, null]]; this.keys = new Map([['general|false|false|', 0]]); this.fmts = []; }
  index(st) {
    const fill = typeof st.fill.color === 'string' ? st.fill.color.toUpperCase() : null;
    const key = [st.num_fmt || 'general', !!st.font.b, !!st.font.i, fill || ''].join('|');
    let i = this.keys.get(key);
    if (i === undefined) { i = this.xfs.length; this.xfs.push([st.num_fmt || 'general', !!st.font.b, !!st.font.i, fill]); this.keys.set(key, i); }
    return i;
  }
  xml() {
    const fmtId = new Map();
    const custom = [];
    for (const [fmt] of this.xfs) {
      if (fmt in BUILTIN_IDS || fmtId.has(fmt)) continue;
      fmtId.set(fmt, 164 + custom.length); custom.push(fmt);
    }
    const fonts = ['false|false'], fills = [];
    const xfs = this.xfs.map(([fmt, b, i, fill]) => {
      const fk = `${b}|${i}`;
      let fontId = fonts.indexOf(fk); if (fontId < 0) { fontId = fonts.length; fonts.push(fk); }
      let fillId = 0;
      if (fill) { let k = fills.indexOf(fill); if (k < 0) { k = fills.length; fills.push(fill); } fillId = 2 + k; }
      const numFmtId = fmt in BUILTIN_IDS ? BUILTIN_IDS[fmt] : fmtId.get(fmt);
      return `<xf numFmtId="${numFmtId}" fontId="${fontId}" fillId="${fillId}" borderId="0" xfId="0"` +
        (numFmtId ? ' applyNumberFormat="1"' : '') + (fontId ? ' applyFont="1"' : '') + (fillId ? ' applyFill="1"' : '') + '/>';
    });
    return HEAD + `<styleSheet xmlns="${MAIN}">` +
      (custom.length ? `<numFmts count="${custom.length}">` + custom.map((f, k) => `<numFmt numFmtId="${164 + k}" formatCode="${esc(f)}"/>`).join('') + '</numFmts>' : '') +
      `<fonts count="${fonts.length}">` + fonts.map(k => { const [b, i] = k.split('|'); return '<font>' + (b === 'true' ? '<b/>' : '') + (i === 'true' ? '<i/>' : '') + '<sz val="11"/><name val="Calibri"/><family val="2"/></font>'; }).join('') + '</fonts>' +
      `<fills count="${2 + fills.length}"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill>` +
      fills.map(c => `<fill><patternFill patternType="solid"><fgColor rgb="FF${c.slice(1)}"/><bgColor indexed="64"/></patternFill></fill>`).join('') + '</fills>' +
      '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>' +
      '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>' +
      `<cellXfs count="${xfs.length}">${xfs.join('')}</cellXfs>` +
      '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>';
  }
}

// What a cell outside the styled rows has: the model's default style, as far as a save cares.
const PLAIN_STYLE = Object.freeze({ num_fmt: 'general', font: Object.freeze({}), fill: Object.freeze({}) });

// `everyStyle` asks the model for every cell's style, not only in the rows that may have one.
function sheetPart(book, idx, sid, strings, styles, everyStyle) {
  const m = book.model, ext = book.extent(sid);
  const defaultWidth = m.getColumnWidth(idx, 16384), defaultHeight = m.getRowHeight(idx, 1048576);
  // Sized for a dense sheet's cells, within reason: a far-off cell makes the extent huge.
  const out = new ByteWriter(Math.min(1 << 22, 1024 + ext.rows * Math.max(ext.cols, 1) * 24));
  out.text(HEAD + `<worksheet xmlns="${MAIN}" xmlns:r="${REL}">`);
  const cols = [];
  for (let c = 1; c <= Math.max(ext.cols, 1); c++) {
    const w = m.getColumnWidth(idx, c);
    if (w !== defaultWidth) cols.push(`<col min="${c}" max="${c}" width="${Math.max(0, (w - PX_PAD) / PX_PER_CHAR).toFixed(2)}" customWidth="1"/>`);
  }
  if (cols.length) out.text(`<cols>${cols.join('')}</cols>`);
  out.text('<sheetData>');
  const names = [];
  const runs = book.styledRows.get(sid) || [];
  let run = 0;
  for (let r = 1; r <= ext.rows; r++) {
    while (run < runs.length && runs[run][1] < r) run++;
    const styledRow = everyStyle || (run < runs.length && runs[run][0] <= r);
    const h = m.getRowHeight(idx, r);
    const ht = h !== defaultHeight ? ` ht="${(h * 3 / 4).toFixed(2)}" customHeight="1"` : '';
    const start = out.length;
    out.text(`<row r="${r}"${ht}>`);
    let cells = 0;
    // One call for the row's columns (unordered, style-only cells included) instead of one per cell.
    const present = m.getColumnsWithData(idx, r);
    if (present.length) {
      present.sort();
      for (const c of present) {
        const ref = (names[c] || (names[c] = colName(c))) + r;
        if (writeCell(out, m, idx, r, c, ref, strings, styles, styledRow)) cells++;
      }
    }
    if (cells || ht) out.text('</row>'); else out.truncate(start);
  }
  out.text('</sheetData></worksheet>');
  return out.bytes();
}

// Writes the cell's element; false for a cell that is left out.
function writeCell(out, m, idx, r, c, ref, strings, styles, styledRow) {
  const content = m.getCellContent(idx, r, c);
  // An empty cell (a style without content) is left out, as the model's own walk does.
  if (content === '' && m.getFirstNonEmptyInRowAfterColumn(idx, r, c - 1) !== c) return false;
  const type = m.getCellType(idx, r, c);
  const style = styledRow ? m.getCellStyle(idx, r, c).style : PLAIN_STYLE;
  const s = styledRow ? styles.index(style) : 0;
  const open = s ? `<c r="${ref}" s="${s}"` : `<c r="${ref}"`;
  if (content.startsWith('=')) {
    const shown = m.getFormattedCellValue(idx, r, c);
    const f = `<f>${esc(content.slice(1))}</f>`;
    if (type === T_TEXT) out.text(`${open} t="str">${f}<v>${esc(shown)}</v></c>`);
    else if (type === T_BOOL) out.text(`${open} t="b">${f}<v>${shown === 'TRUE' ? 1 : 0}</v></c>`);
    else if (type === T_ERROR) out.text(`${open} t="e">${f}<v>${esc(shown)}</v></c>`);
    else {
      const n = (style.num_fmt || 'general') === 'general' ? Number(shown) : NaN;
      out.text(`${open}>${f}${Number.isFinite(n) ? `<v>${n}</v>` : ''}</c>`);
    }
    return true;
  }
  if (type === T_NUMBER) {
    let n = Number(content);
    if (!Number.isFinite(n) || content.trim() === '') n = dateSerial(content, style.num_fmt);
    if (n === null || !Number.isFinite(n)) n = Number(m.getFormattedCellValue(idx, r, c));
    if (!Number.isFinite(n)) return false;
    out.text(`${open}><v>${n}</v></c>`);
  } else if (type === T_BOOL) out.text(`${open} t="b"><v>${content.toUpperCase() === 'TRUE' ? 1 : 0}</v></c>`);
  else if (type === T_ERROR) out.text(`${open} t="e"><v>${esc(content)}</v></c>`);
  else out.text(`${open} t="s"><v>${strings.index(content.startsWith("'") ? content.slice(1) : content)}</v></c>`);
  return true;
}

function sharedStringsPart(list) {
  const out = new ByteWriter(256 + list.length * 32);
  out.text(HEAD + `<sst xmlns="${MAIN}" count="${list.length}" uniqueCount="${list.length}">`);
  for (const t of list) out.text('<si><t xml:space="preserve">').text(esc(t)).text('</t></si>');
  out.text('</sst>');
  return out.bytes();
}

export function saveXLSX(book, { everyStyle = false } = {}) {
  const strings = { list: [], map: new Map(), index(t) { let i = this.map.get(t); if (i === undefined) { i = this.list.length; this.list.push(t); this.map.set(t, i); } return i; } };
  const styles = new Styles();
  const sheets = book.sheets();
  const sheetParts = sheets.map((s, idx) => sheetPart(book, idx, s.sheet_id, strings, styles, everyStyle));
  const files = {};
  files['[Content_Types].xml'] = HEAD + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
    '<Default Extension="xml" ContentType="application/xml"/>' +
    '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>' +
    sheets.map((_, i) => `<Override PartName="/xl/worksheets/sheet${i + 1}.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>`).join('') +
    '<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>' +
    '<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>';
  files['_rels/.rels'] = HEAD + `<Relationships xmlns="${PKG_REL}"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>`;
  files['xl/workbook.xml'] = HEAD + `<workbook xmlns="${MAIN}" xmlns:r="${REL}"><bookViews><workbookView/></bookViews><sheets>` +
    sheets.map((s, i) => `<sheet name="${esc(s.name)}" sheetId="${i + 1}" r:id="rId${i + 1}"/>`).join('') + '</sheets></workbook>';
  const n = sheets.length;
  files['xl/_rels/workbook.xml.rels'] = HEAD + `<Relationships xmlns="${PKG_REL}">` +
    sheets.map((_, i) => `<Relationship Id="rId${i + 1}" Type="${REL}/worksheet" Target="worksheets/sheet${i + 1}.xml"/>`).join('') +
    `<Relationship Id="rId${n + 1}" Type="${REL}/styles" Target="styles.xml"/>` +
    `<Relationship Id="rId${n + 2}" Type="${REL}/sharedStrings" Target="sharedStrings.xml"/></Relationships>`;
  sheetParts.forEach((x, i) => { files[`xl/worksheets/sheet${i + 1}.xml`] = x; });
  files['xl/styles.xml'] = styles.xml();
  files['xl/sharedStrings.xml'] = sharedStringsPart(strings.list);
  const zipInput = {};
  for (const [name, part] of Object.entries(files)) zipInput[name] = [typeof part === 'string' ? strToU8(part) : part, { mtime: FIXED_TIME }];
  // Level 3 packs these parts as small as 6 does, several times faster.
  return zipSync(zipInput, { level: 3, mtime: FIXED_TIME });
}
