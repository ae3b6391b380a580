// A workbook: one IronCalc model plus what the model does not tell us (the used extent of
// each sheet), and the closed command vocabulary applied to it. Addresses are absolute:
// sheets by their stable sheet_id, rows and columns 1-based.
import { Model } from '@ironcalc/wasm';

export const MAX_ROW = 1048576;
export const MAX_COL = 16384;
const MAX_ID = 128;

// Commands the engine knows; anything else is malformed and skipped.
export const COMMANDS = new Set(['cells.set', 'cells.clear', 'cells.style', 'rows.insert', 'rows.delete',
  'cols.insert', 'cols.delete', 'rows.height', 'cols.width', 'sheet.add', 'sheet.rename', 'sheet.delete',
  'sheet.move', 'selection.set', 'selection.move']);
export const PRESENCE = new Set(['selection.set', 'selection.move']);
// Style paths a command may set, and how the value is checked.
const STYLE_PATHS = {
  'font.b': 'bool', 'font.i': 'bool', 'font.u': 'bool', 'font.strike': 'bool',
  'font.color': 'color', 'fill.color': 'color', 'num_fmt': 'text',
  'alignment.horizontal': 'text', 'alignment.wrap_text': 'bool',
};

// Input the model stores as a number in the general format.
const PLAIN_NUMBER = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;
const isInt = (v, lo, hi) => Number.isInteger(v) && v >= lo && v <= hi;

export class Book {
  constructor(model, extents, styledRows, formulas) {
    this.model = model;
    this.extents = extents || new Map();  // sheet_id -> {rows, cols}
    // sheet_id -> sorted, disjoint [first, last] row runs that may hold a cell styled away from
    // the default: a save asks the model for the style of those rows' cells only.
    this.styledRows = styledRows || new Map();
    // Whether a formula was ever entered: without one there is nothing to evaluate.
    this.formulas = !!formulas;
  }

  // One sheet named by the model; the opener renames it.
  static blank() { return new Book(new Model('Book', 'en', 'UTC', 'en')); }

  static empty() {
    const b = Book.blank();
    b.renameIndex(0, 'Sheet1');
    return b;
  }

  clone() {
    const m = Model.from_bytes(this.model.toBytes(), 'en');
    const ext = new Map();
    for (const [k, v] of this.extents) ext.set(k, { rows: v.rows, cols: v.cols });
    const styled = new Map();
    for (const [k, v] of this.styledRows) styled.set(k, v.map(run => run.slice()));
    return new Book(m, ext, styled, this.formulas);
  }

  // Inside batch() the model holds its evaluation (its own operations would each evaluate the
  // whole workbook) and evaluates once at the end, when anything changed and formulas exist.
  evaluate() { if (this.deferred) this.stale = true; else if (this.formulas) this.model.evaluate(); }
  batch(fn) {
    if (this.deferred) return fn();
    this.deferred = true;
    this.model.pauseEvaluation();
    try { return fn(); } finally {
      this.deferred = false;
      this.model.resumeEvaluation();
      if (this.stale) { this.stale = false; if (this.formulas) this.model.evaluate(); }
    }
  }

  // Rows first..last of the sheet may hold styled cells.
  markStyled(sheetId, first, last) {
    let runs = this.styledRows.get(sheetId);
    if (!runs) this.styledRows.set(sheetId, runs = []);
    const end = runs[runs.length - 1];
    // The common cases, rows in order: a new run after the last, or the last one grown.
    if (!end || first > end[1] + 1) { runs.push([first, last]); return; }
    if (first >= end[0]) { if (last > end[1]) end[1] = last; return; }
    const keep = [];
    for (const run of runs) {
      if (run[1] + 1 < first || run[0] > last + 1) keep.push(run);
      else { first = Math.min(first, run[0]); last = Math.max(last, run[1]); }
    }
    keep.push([first, last]);
    keep.sort((a, b) => a[0] - b[0]);
    this.styledRows.set(sheetId, keep);
  }
  // Rows moved by an insert (count > 0) or a delete (count < 0) at row `at`: each run grows to
  // cover where its rows went.
  shiftStyled(sheetId, at, count) {
    const runs = this.styledRows.get(sheetId);
    if (!runs) return;
    const moved = runs.map(([a, b]) => count > 0
      ? [a >= at ? a + count : a, b >= at - 1 ? b + count : b]  // new rows may take the style above
      : [a >= at ? Math.max(at, a + count) : a, b >= at ? Math.max(at, b + count) : b]);
    this.styledRows.set(sheetId, []);
    for (const [a, b] of moved) this.markStyled(sheetId, a, Math.min(MAX_ROW, b));
  }
  // After input `v` went into a cell: typed dates, percentages, currencies… get a number format
  // from the model, and formulas make evaluation necessary.
  noteInput(sheetId, index, row, col, v) {
    if (v[0] === '=') { this.formulas = true; this.markStyled(sheetId, row, row); return; }
    if (PLAIN_NUMBER.test(v) || !/[0-9]/.test(v)) return;
    if (this.model.getCellType(index, row, col) !== 2) this.markStyled(sheetId, row, row);  // not left as text
  }

  free() { try { this.model.free(); } catch (_) { /* already freed */ } }

  sheets() { return this.model.getWorksheetsProperties(); }
  indexOf(sheetId) { return this.sheets().findIndex(s => s.sheet_id === sheetId); }
  idAt(index) { const s = this.sheets()[index]; return s ? s.sheet_id : undefined; }
  renameIndex(index, name) { if (this.sheets()[index].name !== name) this.model.renameSheet(index, name); }

  extent(sheetId) {
    let e = this.extents.get(sheetId);
    if (!e) { e = { rows: 0, cols: 0 }; this.extents.set(sheetId, e); }
    return e;
  }
  grow(sheetId, row, col) {
    const e = this.extent(sheetId);
    if (row > e.rows) e.rows = row;
    if (col > e.cols) e.cols = col;
  }

  // The input text of a cell as the user would type it again ("" when empty).
  input(index, row, col) { return this.model.getCellContent(index, row, col); }

  // Throws on a malformed command; the caller skips it.
  apply(cmd) { return this.batch(() => this.applyHeld(cmd)); }

  applyHeld(cmd) {
    if (!cmd || typeof cmd.id !== 'string' || cmd.id.length > MAX_ID || !COMMANDS.has(cmd.id))
      throw new Error('unknown command');
    const p = cmd.params;
    if (!p || typeof p !== 'object') throw new Error('missing params');
    if (PRESENCE.has(cmd.id)) return;
    const m = this.model;
    if (cmd.id === 'sheet.add') {
      if (typeof p.name !== 'string' || !p.name || p.name.length > 31) throw new Error('bad name');
      // Refused before anything changes, so a refused add leaves no half-made sheet behind.
      if (this.sheets().some(s => s.name.toLowerCase() === p.name.toLowerCase())) throw new Error('name taken');
      m.newSheet();
      this.renameIndex(this.sheets().length - 1, p.name);
      this.evaluate();
      return;
    }
    const idx = this.indexOf(p.sheet);
    if (idx < 0) throw new Error('no such sheet');
    const sid = p.sheet;
    switch (cmd.id) {
      case 'cells.set': {
        if (!isInt(p.row, 1, MAX_ROW) || !isInt(p.col, 1, MAX_COL) || !Array.isArray(p.values)) throw new Error('bad cells');
        this.evaluate();
        p.values.forEach((line, i) => {
          if (!Array.isArray(line)) throw new Error('bad row');
          line.forEach((v, j) => {
            const r = p.row + i, c = p.col + j;
            if (r > MAX_ROW || c > MAX_COL) return;
            if (v === null || v === '') m.rangeClearContents(idx, r, c, r, c);
            else { const text = String(v); m.setUserInput(idx, r, c, text); this.grow(sid, r, c); this.noteInput(sid, idx, r, c, text); }
          });
        });
        return;
      }
      case 'cells.clear': case 'cells.style': {
        const rows = p.rows || 1, cols = p.cols || 1;
        if (!isInt(p.row, 1, MAX_ROW) || !isInt(p.col, 1, MAX_COL) || !isInt(rows, 1, MAX_ROW) || !isInt(cols, 1, MAX_COL))
          throw new Error('bad range');
        const r2 = Math.min(MAX_ROW, p.row + rows - 1), c2 = Math.min(MAX_COL, p.col + cols - 1);
        if (cmd.id === 'cells.clear') { m.rangeClearContents(idx, p.row, p.col, r2, c2); this.evaluate(); return; }
        const kind = STYLE_PATHS[p.path];
        if (!kind) throw new Error('bad style path');
        const value = String(p.value);
        if (kind === 'bool' && value !== 'true' && value !== 'false') throw new Error('bad style value');
        if (kind === 'color' && value !== '' && !/^#[0-9A-Fa-f]{6}$/.test(value)) throw new Error('bad colour');
        m.updateRangeStyle({ sheet: idx, row: p.row, column: p.col, width: c2 - p.col + 1, height: r2 - p.row + 1 }, p.path, value);
        this.markStyled(sid, p.row, r2);
        this.evaluate();
        return;
      }
      case 'rows.insert': case 'rows.delete': {
        if (!isInt(p.row, 1, MAX_ROW) || !isInt(p.count, 1, MAX_ROW)) throw new Error('bad rows');
        if (cmd.id === 'rows.insert') { m.insertRows(idx, p.row, p.count); if (p.row <= this.extent(sid).rows) this.extent(sid).rows += p.count; }
        else m.deleteRows(idx, p.row, p.count);
        this.shiftStyled(sid, p.row, cmd.id === 'rows.insert' ? p.count : -p.count);
        this.evaluate();
        return;
      }
      case 'cols.insert': case 'cols.delete': {
        if (!isInt(p.col, 1, MAX_COL) || !isInt(p.count, 1, MAX_COL)) throw new Error('bad columns');
        if (cmd.id === 'cols.insert') { m.insertColumns(idx, p.col, p.count); if (p.col <= this.extent(sid).cols) this.extent(sid).cols += p.count; }
        else m.deleteColumns(idx, p.col, p.count);
        this.evaluate();
        return;
      }
      case 'rows.height': {
        const n = p.count || 1;
        if (!isInt(p.row, 1, MAX_ROW) || !isInt(n, 1, MAX_ROW) || !(p.height > 0 && p.height < 2000)) throw new Error('bad height');
        m.setRowsHeight(idx, p.row, p.row + n - 1, p.height);
        return;
      }
      case 'cols.width': {
        const n = p.count || 1;
        if (!isInt(p.col, 1, MAX_COL) || !isInt(n, 1, MAX_COL) || !(p.width > 0 && p.width < 5000)) throw new Error('bad width');
        m.setColumnsWidth(idx, p.col, p.col + n - 1, p.width);
        return;
      }
      case 'sheet.rename':
        if (typeof p.name !== 'string' || !p.name) throw new Error('bad name');
        m.renameSheet(idx, p.name);
        this.evaluate();
        return;
      case 'sheet.delete':
        if (this.sheets().length < 2) throw new Error('last sheet');
        m.deleteSheet(idx);
        this.extents.delete(sid);
        this.styledRows.delete(sid);
        this.evaluate();
        return;
      case 'sheet.move':
        if (!isInt(p.index, 0, this.sheets().length - 1)) throw new Error('bad index');
        m.moveSheet(idx, p.index);
        this.evaluate();
        return;
    }
  }

  // The commands that undo `cmd` on this book as it stands before `cmd` is applied; null when
  // it cannot be undone (presence, a deleted sheet, a malformed command).
  inverse(cmd) {
    const p = cmd && cmd.params;
    if (!p) return null;
    const idx = cmd.id === 'sheet.add' ? -1 : this.indexOf(p.sheet);
    const m = this.model;
    const snapshot = (row, col, rows, cols) => {
      const values = [];
      for (let r = 0; r < rows; r++) {
        const line = [];
        for (let c = 0; c < cols; c++) line.push(m.getCellContent(idx, row + r, col + c) || null);
        values.push(line);
      }
      return { id: 'cells.set', params: { sheet: p.sheet, row, col, values } };
    };
    try {
      switch (cmd.id) {
        case 'cells.set': {
          const rows = p.values.length, cols = Math.max(0, ...p.values.map(l => l.length));
          return [snapshot(p.row, p.col, rows, cols)];
        }
        case 'cells.clear': {
          const e = this.extent(p.sheet);
          const rows = Math.max(0, Math.min(p.rows || 1, e.rows - p.row + 1));
          const cols = Math.max(0, Math.min(p.cols || 1, e.cols - p.col + 1));
          return rows && cols ? [snapshot(p.row, p.col, rows, cols)] : [];
        }
        case 'cells.style': {
          const out = [];
          const rows = Math.min(p.rows || 1, 200), cols = Math.min(p.cols || 1, 50);
          for (let r = 0; r < rows; r++) for (let c = 0; c < cols; c++) {
            const st = m.getCellStyle(idx, p.row + r, p.col + c).style;
            out.push({ id: 'cells.style', params: { sheet: p.sheet, row: p.row + r, col: p.col + c, path: p.path, value: styleValue(st, p.path) } });
          }
          return out;
        }
        case 'rows.insert': return [{ id: 'rows.delete', params: { sheet: p.sheet, row: p.row, count: p.count } }];
        case 'cols.insert': return [{ id: 'cols.delete', params: { sheet: p.sheet, col: p.col, count: p.count } }];
        case 'rows.delete': case 'cols.delete': {
          // Formulas elsewhere that pointed into the deleted cells turn into #REF!, so the whole
          // used area is put back as it was; on very large sheets only the deleted cells.
          const e = this.extent(p.sheet), rows = cmd.id === 'rows.delete';
          const out = [rows ? { id: 'rows.insert', params: { sheet: p.sheet, row: p.row, count: p.count } }
            : { id: 'cols.insert', params: { sheet: p.sheet, col: p.col, count: p.count } }];
          if (!e.rows || !e.cols) return out;
          if (e.rows * e.cols <= 200000) out.push(snapshot(1, 1, e.rows, e.cols));
          else out.push(rows ? snapshot(p.row, 1, p.count, e.cols) : snapshot(1, p.col, e.rows, p.count));
          return out;
        }
        case 'rows.height': return [{ id: 'rows.height', params: { sheet: p.sheet, row: p.row, count: p.count || 1, height: m.getRowHeight(idx, p.row) } }];
        case 'cols.width': return [{ id: 'cols.width', params: { sheet: p.sheet, col: p.col, count: p.count || 1, width: m.getColumnWidth(idx, p.col) } }];
        case 'sheet.rename': return [{ id: 'sheet.rename', params: { sheet: p.sheet, name: this.sheets()[idx].name } }];
        case 'sheet.move': return [{ id: 'sheet.move', params: { sheet: p.sheet, index: idx } }];
        case 'sheet.add': {
          // The new sheet takes the next id the model hands out; learn it on a scratch copy.
          const probe = this.clone();
          try { probe.apply(cmd); const s = probe.sheets(); return [{ id: 'sheet.delete', params: { sheet: s[s.length - 1].sheet_id } }]; }
          finally { probe.free(); }
        }
        default: return null;
      }
    } catch (_) { return null; }
  }

  // Whether the cells that `cmd` set still hold what it set (for per-author undo).
  holds(cmd) {
    if (cmd.id !== 'cells.set') return true;
    const p = cmd.params, idx = this.indexOf(p.sheet);
    if (idx < 0) return false;
    return p.values.every((line, i) => line.every((v, j) =>
      (this.model.getCellContent(idx, p.row + i, p.col + j) || null) === (v === '' ? null : v === null ? null : String(v))));
  }
}

function styleValue(st, path) {
  switch (path) {
    case 'font.b': return String(!!st.font.b);
    case 'font.i': return String(!!st.font.i);
    case 'font.u': return String(!!st.font.u);
    case 'font.strike': return String(!!st.font.strike);
    case 'font.color': return typeof st.font.color === 'string' ? st.font.color : '#000000';
    case 'fill.color': return typeof st.fill.color === 'string' ? st.fill.color : '';
    case 'num_fmt': return st.num_fmt || 'general';
    case 'alignment.horizontal': return (st.alignment && st.alignment.horizontal) || 'general';
    case 'alignment.wrap_text': return String(!!(st.alignment && st.alignment.wrap_text));
  }
  return '';
}
