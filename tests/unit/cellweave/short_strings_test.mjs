// The bundle's patch of the model's glue: strings read byte by byte must be the ones the
// decoder gives, for every length and script, and a glue it cannot patch stops the build.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const web = process.env.QV_WEB_DIR;
const pkg = path.join(web, 'node_modules/@ironcalc/wasm');
const { patchGlue } = await import(path.join(web, 'cellweave/short-strings.mjs'));
const wasmBytes = fs.readFileSync(path.join(pkg, 'wasm_bg.wasm'));

async function loadGlue(source) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cw-glue-'));
  const file = path.join(dir, 'wasm.js');
  // Its imports point at the package's own files; the import names given to the module stay.
  fs.writeFileSync(file, source.replace(/(from\s*['"])\.\/snippets\//g, `$1${pathToFileURL(pkg).href}/snippets/`));
  try {
    const glue = await import(pathToFileURL(file).href);
    glue.initSync({ module: wasmBytes });
    return glue;
  } finally { fs.rmSync(dir, { recursive: true, force: true }); }
}

test('cell contents read through the patched glue equal the decoder\'s', async () => {
  const source = fs.readFileSync(path.join(pkg, 'wasm.js'), 'utf8');
  const original = await import(path.join(pkg, 'wasm.js'));
  original.initSync({ module: wasmBytes });
  const patched = await loadGlue(patchGlue(source));
  const inputs = ['', 'a', '12345', '0.333333333333333', 'x'.repeat(63), 'y'.repeat(64), 'z'.repeat(65), 'w'.repeat(300),
    'Zürich', '東京', '€ 5', 'a'.repeat(62) + 'é', 'a'.repeat(64) + '😀', '😀', "'007", '=SUM(A1:A3)&"ü"', 'TRUE'];
  const models = [original, patched].map(g => new g.Model('Book', 'en', 'UTC', 'en'));
  for (const m of models) inputs.forEach((v, i) => { if (v) m.setUserInput(0, i + 1, 1, v); });
  inputs.forEach((v, i) => {
    const want = models[0].getCellContent(0, i + 1, 1);
    assert.equal(models[1].getCellContent(0, i + 1, 1), want, JSON.stringify(v));
    assert.equal(models[1].getFormattedCellValue(0, i + 1, 1), models[0].getFormattedCellValue(0, i + 1, 1), JSON.stringify(v));
  });
  for (const m of models) m.free();
});

test('a glue without exactly one decodeText is refused', () => {
  assert.throws(() => patchGlue('export const x = 1;'), /decodeText/);
  const one = 'function decodeText(ptr, len) {\n  return "";\n}\n';
  assert.throws(() => patchGlue(one + one), /decodeText/);
  assert.match(patchGlue(one), /function decodeTextDecoder\(ptr, len\) \{/);
});
