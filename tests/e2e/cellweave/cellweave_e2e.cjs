// The spreadsheet engine in headless Chromium against the core in test mode:
//   the smoke page turns green; the bundle's replies carry the engine's policy, entity tag and
//   caching and no frame denial; other files and escapes answer 404;
//   the host script opens workbooks written by openpyxl, xlsxwriter and LibreOffice, saves
//   them, and openpyxl reads back the same sheets, values, formulas and formats; CSV bodies
//   (";" with non-Latin text, a lone word) open as CSV; a formula typed in the grid computes,
//   undo takes it back, and both go out as commands; saves without edits are identical;
//   the two-pane harness converges after 300 random commands per pane; the theme switches
//   live, without reloading the engine; the 10,000 x 10 workbook opens, saves and takes commands.
'use strict';
const path = require('node:path');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const browser = require(path.join(__dirname, '..', 'support', 'browser.cjs'));
const { base, check, fail, shot, email } = browser;
const fflate = require(path.join(process.env.QV_WEB_DIR, 'node_modules', 'fflate'));

const POLICY = "default-src 'self'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: blob:; connect-src 'self' data: blob:; font-src 'self' data:; object-src 'none'; base-uri 'self'; frame-ancestors 'self'";
const books = process.env.QV_WORKBOOKS;

const notLanded = [/^\/api\/desktop\//, /^\/static\/sounds\//, /^\/api\/chat\//, /^\/api\/contacts\//, /^\/api\/saved-searches$/, /^\/api\/sync\//, /^\/api\/compose\/scheduled/];

function engine(page) {
  const f = page.frames().find(fr => fr.url().includes('/cellweave/index.html'));
  if (!f) fail('no engine frame');
  return f;
}

async function checkReplies(page) {
  const get = p => page.request.get(base + p, { maxRedirects: 0 });
  const index = await get('/cellweave/');
  check(index.status() === 200, '/cellweave/ serves the engine page');
  const h = index.headers();
  check(h['content-security-policy'] === POLICY, 'the engine page carries the exact engine policy');
  check(/^"[0-9a-f]{16}"$/.test(h.etag || ''), 'the engine page carries the bundle entity tag ' + h.etag);
  check(!('x-frame-options' in h), 'no X-Frame-Options on the engine page');
  check(h['cache-control'] === 'no-cache, must-revalidate', '/cellweave/ is no-cache');
  const html = await index.text();
  const js = /src="(cellweave-web-[0-9a-f]{16}\.js)"/.exec(html)[1];
  const wasm = /fetch\('(cellweave-web-[0-9a-f]{16}_bg\.wasm)'/.exec(html)[1];  // the page's early fetch
  for (const [file, type] of [[js, 'text/javascript; charset=utf-8'], [wasm, 'application/wasm']]) {
    const r = await get('/cellweave/' + file);
    check(r.status() === 200 && r.headers()['content-type'] === type, file + ' served as ' + type);
    check(r.headers()['cache-control'] === 'public, max-age=604800, immutable', file + ' is immutable');
    check(r.headers().etag === h.etag && r.headers()['content-security-policy'] === POLICY && !('x-frame-options' in r.headers()), file + ' has the tag and policy, no frame denial');
  }
  const harness = await get('/cellweave/harness.html');
  check(harness.headers()['cache-control'] === 'no-cache, must-revalidate', 'harness.html is no-cache');
  for (const p of ['/cellweave/PROVENANCE.md', '/cellweave/x.css', '/cellweave/..%2F..%2Fstatic%2Fjs%2Fcellweave-host.js']) {
    const r = await get(p);
    check(r.status() === 404 && (await r.text()) === '404 page not found\n', p + ' answers 404 "404 page not found"');
  }
}

// Mounts the engine through the host script into the smoke page, in place of its frame.
async function mountHost(page) {
  await page.addScriptTag({ url: '/static/js/cellweave-host.js?v=4' });
  await page.evaluate(() => {
    document.getElementById('cw-frame').remove();
    const host = document.createElement('div');
    host.id = 'host';
    host.style.cssText = 'flex:1;min-height:0';
    document.body.appendChild(host);
  });
}

async function open(page, body, opts = {}) {
  const t0 = Date.now();
  const version = await page.evaluate(async ({ body, bytes, opts, email }) => {
    if (window.__ctl) window.__ctl.destroy();
    const log = window.__log = { commands: [], dirty: [], saves: 0, failed: [] };
    window.__ctl = window.__qvCellweaveMount(document.getElementById('host'), Object.assign({
      body: bytes ? new Uint8Array(bytes) : body, name: 'Book', editable: true, author: email, theme: 'light',
      onCommands: c => log.commands.push(...c), onDirty: d => log.dirty.push(d), onSave: () => { log.saves++; },
      onFailed: e => log.failed.push(e),
    }, opts));
    return window.__ctl.ready;
  }, { body: typeof body === 'string' ? body : null, bytes: body instanceof Buffer ? [...body] : null, opts, email });
  const f = engine(page);
  await f.waitForFunction(() => window.__cellweave && window.__cellweave.stats.opens > 0, null, { timeout: 30000 });
  const failed = await page.evaluate(() => window.__log.failed);
  check(failed.length === 0, 'opened without failure ' + failed.join(','));
  return { version, ms: Date.now() - t0, frame: f };
}

const content = (f, sheet, row, col) => f.evaluate(([s, r, c]) => window.__cellweave.session.book.model.getCellContent(s, r, c), [sheet, row, col]);
const shown = (f, sheet, row, col) => f.evaluate(([s, r, c]) => window.__cellweave.session.book.model.getFormattedCellValue(s, r, c), [sheet, row, col]);
const save = page => page.evaluate(() => window.__ctl.requestSave().then(b => b ? Array.from(new Uint8Array(b)) : null));
const same = (a, b) => a && b && a.length === b.length && a.every((x, i) => x === b[i]);

async function fidelity(page) {
  for (const name of ['openpyxl', 'xlsxwriter', 'libreoffice']) {
    const src = path.join(books, name + '.xlsx');
    await open(page, fs.readFileSync(src));
    const first = await save(page), second = await save(page);
    check(first && same(first, second), name + ': two saves without edits give identical bytes');
    const saved = path.join(books, name + '.saved.xlsx');
    fs.writeFileSync(saved, Buffer.from(first));
    try {
      execFileSync('/usr/bin/python3', [process.env.QV_WORKBOOKS_PY, 'compare', src, saved], { stdio: 'pipe' });
      check(true, name + ': openpyxl reads back the same sheets, values, formulas and formats');
    } catch (e) { fail(name + ': saved workbook differs:\n' + e.stdout); }
  }
}

async function csvBodies(page) {
  let { frame } = await open(page, 'City;Word\nZürich;東京\nPrice;€\n');
  check(await content(frame, 0, 2, 1) === 'Zürich' && await content(frame, 0, 2, 2) === '東京' && await content(frame, 0, 3, 2) === '€',
    'a ";" CSV with "Zürich", "東京", "€" opens intact');
  const bytes = await save(page);
  const files = fflate.unzipSync(Uint8Array.from(bytes));
  const strings = fflate.strFromU8(files['xl/sharedStrings.xml']);
  check(['Zürich', '東京', '€'].every(s => strings.includes(s)), 'and saves them as UTF-8 in the workbook');
  ({ frame } = await open(page, 'hello'));
  check(await content(frame, 0, 1, 1) === 'hello', '"hello" opens as CSV');
  ({ frame } = await open(page, 'xlsx:b64:' + fs.readFileSync(path.join(books, 'xlsxwriter.xlsx')).toString('base64')));
  check(await content(frame, 0, 1, 1) === 'Region', 'a stored "xlsx:b64:" body opens as a workbook');
}

async function editAndUndo(page) {
  const { frame } = await open(page, 'a,b\n1,2\n');
  await frame.locator('.cw-scroller').click({ position: { x: 60, y: 30 } });  // A1
  await frame.locator('.cw-scroller').press('ArrowDown');
  await frame.locator('.cw-scroller').press('ArrowRight');
  await frame.locator('.cw-scroller').press('ArrowRight');
  await page.keyboard.type('=A2+B2*10');
  await page.keyboard.press('Enter');
  check(await content(frame, 0, 2, 3) === '=A2+B2*10' && await shown(frame, 0, 2, 3) === '21', 'a formula typed into C2 computes 21');
  // The engine sends its commands after it has drawn: wait for the edit's to go out.
  await page.waitForFunction(() => window.__log.commands.some(c => c.id === 'cells.set') && window.__log.dirty.includes(true), null, { timeout: 5000 })
    .catch(() => {});
  const log = await page.evaluate(() => window.__log);
  const set = log.commands.find(c => c.id === 'cells.set');
  check(set && set.params.row === 2 && set.params.col === 3 && /^[0-9a-f]{12}:\d+$/.test(set.origin), 'the edit goes out as cells.set with absolute address and origin tag');
  check(log.dirty.includes(true), 'the host hears the sheet is dirty');
  await frame.locator('.cw-scroller').press('Control+z');
  check(await content(frame, 0, 2, 3) === '', 'undo clears C2 again');
  // Likewise for the undo's.
  const sent = log.commands.length;
  await page.waitForFunction(n => window.__log.commands.slice(n).some(c => c.id === 'cells.set'), sent, { timeout: 5000 })
    .catch(() => {});
  const after = (await page.evaluate(() => window.__log.commands)).slice(sent).filter(c => c.id === 'cells.set');
  const inverse = after[after.length - 1];
  check(inverse && inverse.params.values[0][0] === null, 'undo goes out as the inverse command');
  const a = await save(page), b = await save(page);
  check(same(a, b), 'saving twice gives identical bytes');
  await page.waitForFunction(() => window.__log.dirty.slice(-1)[0] === false, null, { timeout: 5000 });
  check(true, 'a save clears the dirty flag');
}

async function themes(page) {
  await open(page, fs.readFileSync(path.join(books, 'xlsxwriter.xlsx')), { name: 'Sales' });
  const f = engine(page);
  await f.evaluate(() => { window.__marker = 'still here'; });
  await page.waitForTimeout(300);
  await shot(page, 'cellweave-light');
  await page.evaluate(() => { document.documentElement.classList.add('dark'); window.__qvCellweaveThemeSync('dark'); });
  await page.waitForTimeout(700);
  const g = engine(page);
  check(await g.evaluate(() => window.__marker) === 'still here', 'setTheme switches live without reloading the frame');
  check(await g.evaluate(() => document.documentElement.classList.contains('dark')), 'the engine is dark');
  check(!(await g.evaluate(() => location.search)).includes('theme=dark'), 'the frame address was left alone');
  await shot(page, 'cellweave-dark');
  await page.evaluate(() => window.__qvCellweaveThemeSync('light'));
}

// The big workbook opens whole, saves, and takes remote commands (its figures: bench/cellweave).
async function bigWorkbook(page) {
  const { frame } = await open(page, fs.readFileSync(path.join(books, 'big.xlsx')));
  check(await content(frame, 0, 10000, 10) === '99999', 'the 10,000 x 10 workbook opened whole');
  const saved = await save(page);
  const files = fflate.unzipSync(Uint8Array.from(saved));
  check(fflate.strFromU8(files['xl/worksheets/sheet1.xml']).includes('<c r="J10000"><v>99999</v></c>'), 'and saves whole');
  const applied = await frame.evaluate(() => {
    const s = window.__cellweave.session, sheet = s.book.sheets()[0].sheet_id;
    s.remote('peer@example.test', Array.from({ length: 50 }, (_, i) => ({ id: 'cells.set', params: { sheet, row: 1 + i, col: 12, values: [[String(i)]] } })));
    return s.book.model.getCellContent(0, 50, 12);
  });
  check(applied === '49', '50 remote commands apply to it');
}

async function harness(page) {
  await page.goto(base + '/cellweave/harness.html', { waitUntil: 'load' });
  await page.waitForFunction(() => window.__harness && window.__harness.ready(), null, { timeout: 30000 });
  const r = await page.evaluate(() => window.__harness.random(300));
  check(r.equal && r.seq >= 500, 'harness: 300 random commands per pane converge (' + JSON.stringify(r) + ')');
  // Pane A asks for B's last edit to be reverted; the inverse goes round like any command.
  const undone = await page.evaluate(async () => {
    const h = window.__harness;
    h.frames[0].contentWindow.postMessage({ type: 'cellweave:undoAuthor', author: h.authors[1] }, location.origin);
    await new Promise(r => setTimeout(r, 500));
    const p = await h.probe();
    return { log: h.log.slice(-1)[0], equal: p.equal };
  });
  check(undone.log && undone.log.author === 'b@harness.test' && undone.log.reverted && undone.equal,
    'undoAuthor answers undoApplied and the panes still agree (' + JSON.stringify(undone) + ')');
  await shot(page, 'cellweave-harness');
}

browser.runPhases({
  run: async page => {
    await browser.signIn(page);
    const t0 = Date.now();
    await page.goto(base + '/cellweave-test', { waitUntil: 'load' });
    await page.waitForFunction(() => /^cellweave:ready — version \S/.test(document.getElementById('cw-status').textContent), null, { timeout: 30000 });
    const readyMs = Date.now() - t0;
    check(await page.evaluate(() => document.getElementById('cw-status').className) === 'ok',
      '/cellweave-test turns green: ' + await page.evaluate(() => document.getElementById('cw-status').textContent) + ' (' + readyMs + ' ms)');
    await shot(page, 'cellweave-smoke');
    await checkReplies(page);
    await mountHost(page);
    await csvBodies(page);
    await editAndUndo(page);
    await fidelity(page);
    await themes(page);
    await bigWorkbook(page);
    await harness(page);
  },
}, { notLanded, clean: 'no console error, page error, CSP violation or failed request', shotOptions: {} });
