// The byte writer that builds a save's large parts: the same UTF-8 as TextEncoder, whatever the
// text and however often the buffer grows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

const { ByteWriter } = await import(path.join(process.env.QV_WEB_DIR, 'cellweave/src/bytes.js'));
const enc = new TextEncoder();

test('pieces come out as TextEncoder writes their concatenation', () => {
  const cases = [
    ['ascii markup', ['<c r="A1">', '<v>', '12.5', '</v></c>']],
    ['non-ASCII mid-piece, ASCII after', ['Zürich;', '東京 and €', ' plain again']],
    ['astral characters', ['😀', 'a😀b', '𝄞']],
    ['lone surrogates', ['x\uD800y', '\uDC00', 'end\uD83D']],
    ['control characters and NUL', ['\u0000\u0001\t\n', '\u007f\u0080']],
    ['empty pieces', ['', 'a', '', '']],
  ];
  for (const [what, pieces] of cases) {
    const w = new ByteWriter(4);  // tiny, so that nearly every piece grows it
    for (const p of pieces) w.text(p);
    assert.deepEqual(Array.from(w.bytes()), Array.from(enc.encode(pieces.join(''))), what);
  }
});

test('a long run grows the buffer in one step and keeps what came before', () => {
  const w = new ByteWriter(8);
  w.text('head:');
  const long = 'ä'.repeat(5000) + 'x'.repeat(70000);
  w.text(long).text(':tail');
  assert.deepEqual(Array.from(w.bytes()), Array.from(enc.encode('head:' + long + ':tail')));
});

test('truncate drops only what came after the mark', () => {
  const w = new ByteWriter();
  w.text('<row r="1"><c/></row>');
  const mark = w.length;
  w.text('<row r="2">');
  w.truncate(mark);
  w.text('</sheetData>');
  assert.equal(new TextDecoder().decode(w.bytes()), '<row r="1"><c/></row></sheetData>');
  w.truncate(1000);
  assert.equal(w.length, mark + '</sheetData>'.length, 'a mark past the end changes nothing');
});
