// The engine's model layer in node (no page): commands and their limits, undo, per-author undo,
// convergence of two panes fed one global order, CSV opening and byte-stable saving.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const web = process.env.QV_WEB_DIR;
const require = createRequire(path.join(web, 'package.json'));
const { initSync } = await import(path.join(web, 'node_modules/@ironcalc/wasm/wasm.js'));
initSync({ module: fs.readFileSync(path.join(web, 'node_modules/@ironcalc/wasm/wasm_bg.wasm')) });
const { Book } = await import(path.join(web, 'cellweave/src/book.js'));
const { Session, split } = await import(path.join(web, 'cellweave/src/session.js'));
const { openCSV, guessDelimiter } = await import(path.join(web, 'cellweave/src/open.js'));
const { saveXLSX } = await import(path.join(web, 'cellweave/src/save.js'));
const { unzipSync, strFromU8 } = require('fflate');

const enc = new TextEncoder();
const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
const set = (sheet, row, col, values) => ({ id: 'cells.set', params: { sheet, row, col, values } });
const cell = (book, r, c) => book.model.getCellContent(0, r, c);

function pane(author, nonce) {
  const s = new Session(Book.empty(), { author, nonce });
  s.enableCoedit();
  return s;
}

test('malformed commands are refused and change nothing', () => {
  const b = Book.empty();
  const sheet = b.idAt(0);
  const bad = [
    null, {}, { id: 'cells.set' }, { id: 'x'.repeat(129), params: {} }, { id: 'cells.unknown', params: { sheet } },
    set(999, 1, 1, [['x']]), set(sheet, 0, 1, [['x']]), set(sheet, 1, 1, 'x'),
    { id: 'cells.style', params: { sheet, row: 1, col: 1, path: 'font.evil', value: 'true' } },
    { id: 'cells.style', params: { sheet, row: 1, col: 1, path: 'fill.color', value: 'red;x' } },
    { id: 'rows.insert', params: { sheet, row: 1, count: 0 } },
    { id: 'sheet.delete', params: { sheet } },  // the last sheet stays
    { id: 'sheet.add', params: { name: 'sheet1' } },  // taken, whatever the case
  ];
  for (const cmd of bad) assert.throws(() => b.apply(cmd), undefined, JSON.stringify(cmd));
  assert.equal(b.sheets().length, 1);
  assert.equal(cell(b, 1, 1), '');
});

test('a paste over the parameter limit goes out as bands that each fit', () => {
  const sheet = 1;
  const big = set(sheet, 5, 2, Array.from({ length: 3000 }, (_, i) => [`row ${i} `.repeat(4), String(i)]));
  const parts = split(big);
  assert.ok(parts.length > 1);
  let row = 5;
  for (const p of parts) {
    assert.ok(enc.encode(JSON.stringify(p.params)).length <= 65536);
    assert.equal(p.params.row, row);
    row += p.params.values.length;
  }
  assert.equal(row, 5 + 3000);
  assert.deepEqual(split(set(sheet, 1, 1, [['x'.repeat(70000)]])), [], 'one row alone too big is refused');
  const s = new Session(Book.empty(), { author: 'a', nonce: 'n' });
  const out = s.local([big]);
  assert.equal(out.length, parts.length);
  assert.ok(out.every((c, i) => c.origin === 'n:' + (i + 1)), 'each carries its origin tag');
  assert.equal(cell(s.book, 5 + 2999, 3), '2999');
});

test('undo emits the inverse and restores the cells', () => {
  const s = new Session(Book.empty(), { author: 'a', nonce: 'n' });
  const sheet = s.book.idAt(0);
  s.local([set(sheet, 1, 1, [['1', '2'], ['=A1+B1']])]);
  s.local([set(sheet, 1, 1, [['10']])]);
  assert.equal(s.book.model.getFormattedCellValue(0, 2, 1), '12');
  let back = s.undo();
  assert.deepEqual(back.map(c => c.id), ['cells.set']);
  assert.equal(cell(s.book, 1, 1), '1');
  s.local([{ id: 'rows.delete', params: { sheet, row: 1, count: 1 } }]);
  assert.equal(cell(s.book, 1, 1), '=#REF!+#REF!');
  back = s.undo();
  assert.deepEqual(back.map(c => c.id), ['rows.insert', 'cells.set']);
  assert.equal(cell(s.book, 1, 2), '2');
  assert.equal(cell(s.book, 2, 1), '=A1+B1');
  s.undo();
  assert.equal(cell(s.book, 1, 1), '');
  assert.deepEqual(s.undo(), [], 'nothing left to undo');
});

test('two panes fed one global order converge, conflicts and structure included', () => {
  const a = pane('a@x', 'na'), b = pane('b@x', 'nb');
  const sheet = a.book.idAt(0);
  const wire = [];
  const emit = (who, cmds) => cmds.forEach(c => wire.push({ ...c, author: who.author }));
  emit(a, a.local([set(sheet, 1, 1, [['a1']])]));
  emit(b, b.local([set(sheet, 1, 1, [['b1']])]));             // same cell
  emit(b, b.local([{ id: 'rows.insert', params: { sheet, row: 1, count: 2 } }]));
  emit(a, a.local([set(sheet, 2, 2, [['=A1&"!"']])]));
  emit(a, a.local([{ id: 'sheet.rename', params: { sheet, name: 'Plan' } }]));
  emit(b, b.local([{ id: 'cols.delete', params: { sheet, col: 1, count: 1 } }]));
  emit(b, b.local([{ id: 'cells.style', params: { sheet, row: 3, col: 1, path: 'font.b', value: 'true' } }]));
  // Delivery in two batches, both panes seeing the same order.
  for (const batch of [wire.slice(0, 3), wire.slice(3)]) {
    a.remote('', batch);
    b.remote('', batch);
  }
  assert.equal(a.pending.length, 0);
  assert.equal(b.pending.length, 0);
  const ba = saveXLSX(a.book), bb = saveXLSX(b.book);
  assert.ok(same(ba, bb), 'identical workbook bytes');
  assert.equal(a.book.sheets()[0].name, 'Plan');
  // A malformed command in the stream is skipped by both.
  a.remote('', [{ id: 'cells.set', params: { sheet, row: -1 } }, { nonsense: true }]);
  assert.ok(same(saveXLSX(a.book), ba));
});

test('undo for an author reverts the last command whose cells still hold its values', () => {
  const a = pane('a@x', 'na');
  const sheet = a.book.idAt(0);
  a.remote('', [{ ...set(sheet, 1, 1, [['first']]), author: 'b@x' }, { ...set(sheet, 2, 1, [['second']]), author: 'b@x' },
    { ...set(sheet, 2, 1, [['overwritten by c']]), author: 'c@x' }]);
  const r = a.undoAuthor('b@x');
  assert.equal(r.reverted, 'cells.set');
  assert.equal(cell(a.book, 1, 1), '', 'B1 skipped: its cell no longer holds B\'s value');
  assert.equal(cell(a.book, 2, 1), 'overwritten by c');
  assert.equal(r.commands.length, 1);
  assert.equal(a.undoAuthor('nobody@x').error, 'nothing to undo');
});

test('CSV opens with its delimiter, BOM dropped, any script intact', () => {
  const cases = [
    ['\ufeffCity;Word\r\nZürich;東京\r\nPrice;€\r\n', [['City', 'Word'], ['Zürich', '東京'], ['Price', '€']]],
    ['a,b\n"1,5",x\n', [['a', 'b'], ['1,5', 'x']]],
    ['hello', [['hello']]],
    ['x\ty\n1\t2', [['x', 'y'], ['1', '2']]],
  ];
  for (const [text, want] of cases) {
    const b = openCSV(enc.encode(text));
    want.forEach((row, r) => row.forEach((v, c) => {
      const got = cell(b, r + 1, c + 1);
      assert.equal(got, v, `${JSON.stringify(text)} ${r + 1},${c + 1}`);
    }));
  }
  assert.equal(guessDelimiter('a;b\n"x,y";z\n'), ';');
});

test('saving is byte-stable and writes what openers need', () => {
  const s = new Session(Book.empty(), { author: 'a', nonce: 'n' });
  const sheet = s.book.idAt(0);
  s.local([set(sheet, 1, 1, [['Name', 'When', 'Sum'], ['<b>&', '2024-02-29', '=1/3'], ["'007", 'TRUE', '=1/0']])]);
  s.local([{ id: 'cells.style', params: { sheet, row: 1, col: 1, cols: 3, path: 'font.b', value: 'true' } },
    { id: 'cols.width', params: { sheet, col: 1, width: 180 } }, { id: 'sheet.add', params: { name: 'Two & more' } }]);
  const first = saveXLSX(s.book), again = saveXLSX(s.book);
  assert.ok(same(first, again));
  const files = unzipSync(first);
  assert.deepEqual(Object.keys(files), ['[Content_Types].xml', '_rels/.rels', 'xl/workbook.xml', 'xl/_rels/workbook.xml.rels',
    'xl/worksheets/sheet1.xml', 'xl/worksheets/sheet2.xml', 'xl/styles.xml', 'xl/sharedStrings.xml']);
  const sheet1 = strFromU8(files['xl/worksheets/sheet1.xml']);
  assert.match(sheet1, /<c r="B2" s="\d+"><v>45351<\/v><\/c>/, "the date as its serial");
  assert.match(sheet1, /<c r="C2"><f>1\/3<\/f><v>0\.333/);
  assert.match(sheet1, /<c r="C3" t="e"><f>1\/0<\/f><v>#DIV\/0!<\/v><\/c>/);
  assert.match(sheet1, /<c r="B3" t="b"><v>1<\/v><\/c>/);
  assert.match(sheet1, /<col min="1" max="1" width="25\.00" customWidth="1"\/>/);
  const strings = strFromU8(files['xl/sharedStrings.xml']);
  assert.ok(strings.includes('&lt;b&gt;&amp;') && strings.includes('>007<'), strings);
  assert.ok(strFromU8(files['xl/workbook.xml']).includes('name="Two &amp; more"'));
});

test('the XML walk reads what a parser reads and refuses what it refuses', async () => {
  const { walk, attr, sharedStrings } = await import(path.join(web, 'cellweave/src/xml.js'));
  const seen = [];
  walk('<?xml version="1.0"?><!-- c --><x:a k="1 > 0" j=\'q\'><b/>t&amp;&#x41;&#66;<![CDATA[<raw>]]></x:a>', {
    open: (name, a) => seen.push(['open', name, attr(a, 'k'), attr(a, 'j'), attr(a, 'missing')]),
    close: name => seen.push(['close', name]),
    text: s => seen.push(['text', s]),
  });
  assert.deepEqual(seen, [['open', 'a', '1 > 0', 'q', null], ['open', 'b', null, null, null], ['close', 'b'],
    ['text', 't&AB'], ['text', '<raw>'], ['close', 'a']]);
  const none = { open() {}, close() {}, text() {} };
  for (const bad of ['<a><b></a>', '<a>', '<a x="1></a>', '<a>&nope;</a>', '<!DOCTYPE a><a/>', '<a><!-- x</a>'])
    assert.throws(() => walk(bad, none), undefined, bad);
  assert.deepEqual(sharedStrings('<sst><si><t>plain</t></si><si><r><t>ri</t></r><r><t xml:space="preserve">ch </t></r>' +
    '<rPh><t>phonetic</t></rPh></si><si><t/></si></sst>'), ['plain', 'rich ', '']);
});

test('a save reads styles only where they may be and writes what reading them all would', () => {
  const s = new Session(Book.empty(), { author: 'a', nonce: 'n' });
  const sheet = s.book.idAt(0);
  const rows = Array.from({ length: 40 }, (_, i) => [String(i), 'x' + i, i % 7 ? 'text' : '12%', i % 9 ? null : '2024-03-0' + (1 + i % 8)]);
  s.local([set(sheet, 1, 1, rows)]);
  s.local([set(sheet, 41, 1, [['=A1*2', '$5.00', 'TRUE']])]);
  s.local([{ id: 'cells.style', params: { sheet, row: 5, col: 2, rows: 3, path: 'font.b', value: 'true' } }]);
  s.local([{ id: 'cells.style', params: { sheet, row: 30, col: 1, path: 'fill.color', value: '#FFAA00' } }]);
  const check = what => assert.ok(same(saveXLSX(s.book), saveXLSX(s.book, { everyStyle: true })), what);
  check('after typing and styling');
  for (const cmd of [
    { id: 'rows.insert', params: { sheet, row: 6, count: 3 } }, { id: 'rows.delete', params: { sheet, row: 2, count: 5 } },
    { id: 'rows.insert', params: { sheet, row: 1, count: 1 } }, { id: 'cols.insert', params: { sheet, col: 1, count: 2 } },
    { id: 'rows.delete', params: { sheet, row: 20, count: 30 } }, { id: 'cols.delete', params: { sheet, col: 2, count: 1 } },
  ]) { s.local([cmd]); check('after ' + JSON.stringify(cmd)); }
  const copy = s.book.clone();
  assert.ok(same(saveXLSX(copy), saveXLSX(copy, { everyStyle: true })), 'a clone keeps where the styles are');
  copy.free();
});

test('a book without formulas is not evaluated; the first formula is', () => {
  const b = Book.empty();
  const sheet = b.idAt(0);
  b.apply(set(sheet, 1, 1, [['1', '2']]));
  assert.equal(b.formulas, false);
  b.apply(set(sheet, 1, 3, [['=A1+B1']]));
  assert.equal(b.formulas, true);
  assert.equal(b.model.getFormattedCellValue(0, 1, 3), '3');
  b.apply(set(sheet, 1, 1, [['10']]));
  assert.equal(b.model.getFormattedCellValue(0, 1, 3), '12', 'later inputs re-evaluate');
  const csv = openCSV(enc.encode('a,=1+1\n'));
  assert.equal(csv.model.getFormattedCellValue(0, 1, 2), '2', 'a formula in CSV is evaluated on open');
});
