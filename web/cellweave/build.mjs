// Builds the engine bundle into OUT: the page, the hashed module and WebAssembly, the icon, the
// two-pane harness and the provenance note. The same sources and packages give the same bytes.
import { build } from 'esbuild';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { shortStrings } from './short-strings.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.dirname(here);
const out = path.resolve(process.argv[2] || path.join(web, 'static', 'vendor', 'cellweave'));
const mods = path.join(web, 'node_modules');
const pkg = name => JSON.parse(fs.readFileSync(path.join(mods, name, 'package.json'), 'utf8'));
const sha = (b, alg = 'sha256') => createHash(alg).update(b).digest();
const sri = b => 'sha384-' + sha(b, 'sha384').toString('base64');

const ENGINE_VERSION = '1.0.0';
const ironcalc = pkg('@ironcalc/wasm');
const version = `${ENGINE_VERSION} (ironcalc ${ironcalc.version})`;

const wasm = fs.readFileSync(path.join(mods, '@ironcalc', 'wasm', 'wasm_bg.wasm'));
const result = await build({
  entryPoints: [path.join(here, 'src', 'main.js')],
  bundle: true, format: 'esm', target: 'es2022', minify: true, write: false, legalComments: 'none',
  absWorkingDir: web, nodePaths: [mods], logLevel: 'warning', plugins: [shortStrings],
  define: { CW_WASM: '"__CW_WASM__"', CW_WASM_SRI: JSON.stringify(sri(wasm)), CW_VERSION: JSON.stringify(version) },
});
const bundle = Buffer.from(result.outputFiles[0].contents);
const hash = sha(Buffer.concat([bundle, wasm])).toString('hex').slice(0, 16);
const names = { js: `cellweave-web-${hash}.js`, wasm: `cellweave-web-${hash}_bg.wasm` };
const js = Buffer.from(bundle.toString('utf8').replace('__CW_WASM__', './' + names.wasm));

// A 16x16 icon: a blue tile with a white grid, drawn here so the build needs no image tools.
function icon() {
  const size = 16, pixels = Buffer.alloc(size * size * 4), mask = Buffer.alloc(size * 4);
  for (let y = 0; y < size; y++) for (let x = 0; x < size; x++) {
    const i = ((size - 1 - y) * size + x) * 4;  // rows bottom-up
    const edge = x === 0 || y === 0 || x === size - 1 || y === size - 1;
    const line = x === 5 || x === 10 || y === 5 || y === 10;
    const [r, g, b] = edge ? [29, 78, 216] : line ? [255, 255, 255] : [37, 99, 235];
    pixels[i] = b; pixels[i + 1] = g; pixels[i + 2] = r; pixels[i + 3] = 255;
  }
  const header = Buffer.alloc(40);
  header.writeUInt32LE(40, 0); header.writeInt32LE(size, 4); header.writeInt32LE(size * 2, 8);
  header.writeUInt16LE(1, 12); header.writeUInt16LE(32, 14); header.writeUInt32LE(pixels.length + mask.length, 20);
  const image = Buffer.concat([header, pixels, mask]);
  const dir = Buffer.alloc(22);
  dir.writeUInt16LE(0, 0); dir.writeUInt16LE(1, 2); dir.writeUInt16LE(1, 4);
  dir[6] = size; dir[7] = size; dir.writeUInt16LE(1, 10); dir.writeUInt16LE(32, 12);
  dir.writeUInt32LE(image.length, 14); dir.writeUInt32LE(22, 18);
  return Buffer.concat([dir, image]);
}
const ico = icon();
names.ico = `cellweave-${sha(ico).toString('hex').slice(0, 16)}.ico`;

const fill = (tpl, vars) => tpl.replace(/\{\{(\w+)\}\}/g, (_, k) => { if (!(k in vars)) throw new Error('template: ' + k); return vars[k]; });
const index = fill(fs.readFileSync(path.join(here, 'index.template.html'), 'utf8'), {
  ICO: names.ico, ICO_SRI: sri(ico), JS: names.js, JS_SRI: sri(js), WASM: names.wasm, WASM_SRI: sri(wasm),
});
const harness = fs.readFileSync(path.join(here, 'harness.html'), 'utf8');

const listed = ['@ironcalc/wasm', 'fflate', 'papaparse', 'esbuild'].map(n => { const p = pkg(n); return `| ${n} | ${p.version} | ${p.license} |`; });
const provenance = `# CellWeave bundle provenance

Built by \`scripts/build-cellweave.sh\` from \`web/cellweave/\` (engine ${ENGINE_VERSION}) and these npm packages,
pinned in \`web/package-lock.json\`:

| Package | Version | Licence |
|---|---|---|
${listed.join('\n')}

\`${names.wasm}\` is \`@ironcalc/wasm/wasm_bg.wasm\` unchanged. \`${names.js}\` bundles the engine's own
sources with \`@ironcalc/wasm\` (its generated glue reads short ASCII strings without TextDecoder: see
\`web/cellweave/short-strings.mjs\`), \`fflate\` and \`papaparse\` (esbuild, ES2022 module). The icon is drawn by the build.
This note is not served.
`;

fs.mkdirSync(out, { recursive: true });
for (const f of fs.readdirSync(out)) if (/^cellweave-/.test(f)) fs.rmSync(path.join(out, f));
const files = { 'index.html': index, 'harness.html': harness, 'PROVENANCE.md': provenance, [names.js]: js, [names.wasm]: wasm, [names.ico]: ico };
for (const [name, data] of Object.entries(files)) fs.writeFileSync(path.join(out, name), data);
console.log(`cellweave: ${names.js} (${js.length} bytes), ${names.wasm} (${wasm.length} bytes) -> ${out}`);
