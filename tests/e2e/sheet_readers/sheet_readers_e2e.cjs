// Sheets shared for reading, two accounts in two browser contexts, in phases run by
// sheet_readers_e2e_test.cpp:
//   signin  — A and B sign in, each in a profile of its own (kept for the next phase);
//   readers — A shares a sheet file and a sheet note with B for reading. In the file viewer and
//             on the notes page B's engine is told it reads: typing, F2, a double-click, Delete,
//             the formula bar, pasting, bold and undo change no cell, no Save shows, the grid
//             says "read only", nothing is sent to be saved and the page never says "Unsaved
//             changes". A's own sheet still takes typing and shows Save. Light and dark
//             screenshots of B's pages.
// Fails on console errors, page errors, CSP violations, dialogs and failed requests.
'use strict';
const path = require('node:path');
const browser = require(path.join(__dirname, '..', 'support', 'browser.cjs'));
const accounts = require(path.join(__dirname, '..', 'support', 'accounts.cjs'));
const { base, check, shot } = browser;

const notLanded = [/^\/api\/desktop\//, /^\/static\/sounds\//, /^\/api\/sync\//, /^\/api\/compose\/scheduled/,
  /^\/api\/contacts\//, /^\/api\/saved-searches$/, /^\/api\/chat\//];
const openAs = profile => accounts.openAs(profile, { watch: { notLanded }, dialogs: true });
const signinPhase = () => accounts.signInBoth({ watch: { notLanded }, dialogs: true });
const post = accounts.postJSON;
const BODY = process.env.QV_SHEET_BODY;
const CELLS = [[1, 1, 'item'], [1, 2, 'cost'], [2, 1, 'venue'], [2, 2, '1200'], [3, 1, 'catering'], [3, 2, '800']];

// The engine frame inside `host`, once it holds the sheet and shows its grid.
async function engineIn(page, host) {
  await page.waitForSelector(host + ' iframe[title="Sheet editor"]', { timeout: 15000 });
  const f = await (await page.$(host + ' iframe')).contentFrame();
  await f.waitForFunction(() => window.__cellweave && window.__cellweave.stats.opens > 0 && window.__cellweave.grid, null, { timeout: 30000 });
  await f.waitForSelector('.cw-scroller');
  return f;
}
const content = (f, r, c) => f.evaluate(([r, c]) => window.__cellweave.session.book.model.getCellContent(0, r, c), [r, c]);
const editorShown = f => f.evaluate(() => getComputedStyle(document.querySelector('.cw-editor')).display !== 'none');
const saveButtons = f => f.locator('button:has-text("Save")').count();

// Requests that would store a sheet, counted per page.
function watchSaves(page) {
  const saves = [];
  page.on('request', r => { if (/^\/api\/(files|notes)\/update$/.test(new URL(r.url()).pathname)) saves.push(r.url()); });
  return saves;
}

// Every way the grid offers to change a cell, tried on a reader's grid: none changes one.
async function refusesEdits(page, f, where) {
  const scroller = f.locator('.cw-scroller');
  const a1 = { position: { x: 60, y: 30 } };
  const attempts = [
    ['typing into a cell', async () => { await scroller.click(a1); await scroller.press('ArrowDown'); await page.keyboard.type('zzz'); await page.keyboard.press('Enter'); }],
    ['F2 and typing', async () => { await scroller.click(a1); await scroller.press('F2'); await page.keyboard.type('yy'); await page.keyboard.press('Enter'); }],
    ['a double-click and typing', async () => { await scroller.dblclick(a1); await page.keyboard.type('xx'); await page.keyboard.press('Enter'); }],
    ['Delete', async () => { await scroller.click(a1); await scroller.press('Delete'); }],
    ['Backspace', async () => { await scroller.click(a1); await scroller.press('Backspace'); }],
    ['the formula bar', async () => { await scroller.click(a1); await f.locator('.cw-formula').click(); await page.keyboard.type('=1+1'); await page.keyboard.press('Enter'); }],
    ['pasting', async () => {
      await scroller.click(a1);
      await f.evaluate(() => {
        const dt = new DataTransfer();
        dt.setData('text/plain', 'p\tq\nr\ts');
        document.querySelector('.cw-scroller').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      });
    }],
    ['bold', async () => { await scroller.click(a1); await scroller.press('Control+b'); }],
    ['undo', async () => { await scroller.click(a1); await scroller.press('Control+z'); }],
  ];
  for (const [what, attempt] of attempts) {
    await attempt();
    await page.waitForTimeout(100);
    const now = [];
    for (const [r, c] of CELLS) now.push(await content(f, r, c));
    check(now.join() === CELLS.map(x => x[2]).join() && !(await editorShown(f)), where + ': ' + what + ' changes no cell');
  }
  const bold = await f.evaluate(() => window.__cellweave.session.book.model.getCellStyle(0, 1, 1).style.font.b);
  check(!bold, where + ': A1 is not bold');
  check(await saveButtons(f) === 0, where + ': no Save in the grid');
  const mark = f.locator('.cw-readonly');
  check(await mark.isVisible() && (await mark.textContent()) === 'read only', where + ': the grid says "read only"');
  check(await f.locator('.cw-toolbar button').count() === 0, where + ': no editing tools');
}

async function readersPhase() {
  const emailB = process.env.QV_EMAIL_B;
  const A = await openAs(process.env.QV_PROFILE);
  const B = await openAs(process.env.QV_PROFILE_B);
  await accounts.concludeBoth(A, B, { failureShot: 'failure-readers' }, async () => {
    await A.page.goto(base + '/files', { waitUntil: 'load' });
    const file = await post(A.page, '/api/files/create', { name: 'Budget', kind: 'sheet', body: BODY });
    check(file.status === 200, 'A creates the sheet file');
    check((await post(A.page, '/api/files/set-shares', { id: file.body.id, shares: [{ shared_with: emailB, can_edit: false }] })).status === 200,
      'A shares it with B for reading');
    const note = await post(A.page, '/api/notes/create', { title: 'Costs', body: BODY, kind: 'sheet' });
    check(note.status === 200, 'A creates the sheet note');
    check((await post(A.page, '/api/notes/set-shares', { id: note.body.id, shares: [{ shared_with: emailB, can_edit: false }] })).status === 200,
      'A shares the note with B for reading');
    const saves = watchSaves(B.page);

    // The file viewer.
    await B.page.goto(base + '/files/view?id=' + file.body.id, { waitUntil: 'load' });
    let f = await engineIn(B.page, '#fv-sheet-editor');
    check(/[?&]mode=read(&|$)/.test(f.url()), 'the viewer tells the engine B reads (' + f.url() + ')');
    await refusesEdits(B.page, f, 'file viewer');
    check(await B.page.isHidden('#fv-save'), 'file viewer: the page shows no Save either');
    check(await B.page.textContent('#fv-status') === 'Read-only', 'file viewer: the page says Read-only');
    const theme = mode => B.page.evaluate(m => { document.documentElement.classList.toggle('dark', m === 'dark'); window.__qvCellweaveThemeSync(m); }, mode);
    await theme('light');
    await B.page.waitForTimeout(500);
    await shot(B.page, 'sheet-reader-viewer');
    await theme('dark');
    await B.page.waitForTimeout(500);
    await shot(B.page, 'sheet-reader-viewer-dark');

    // The notes page.
    await B.page.goto(base + '/notes?id=' + note.body.id, { waitUntil: 'load' });
    f = await engineIn(B.page, '#note-sheet');
    check(/[?&]mode=read(&|$)/.test(f.url()), 'the notes page tells the engine B reads');
    await refusesEdits(B.page, f, 'notes page');
    await B.page.waitForTimeout(3500);  // past the autosave delay
    check(await B.page.textContent('#note-status') === 'Read-only', 'notes page: the status still says Read-only');
    await theme('light');
    await B.page.waitForTimeout(500);
    await shot(B.page, 'sheet-reader-note');
    check(saves.length === 0, 'B\'s pages asked to save nothing (' + saves.join(', ') + ')');

    // The owner's own sheet: the same steps edit it and Save shows.
    const own = await post(A.page, '/api/files/create', { name: 'Scratch', kind: 'sheet', body: BODY });
    await A.page.goto(base + '/files/view?id=' + own.body.id, { waitUntil: 'load' });
    const g = await engineIn(A.page, '#fv-sheet-editor');
    check(!/mode=read/.test(g.url()) && await saveButtons(g) === 1 && await g.locator('.cw-readonly').count() === 0,
      'A\'s own sheet: the engine edits and shows Save');
    const scroller = g.locator('.cw-scroller');
    await scroller.click({ position: { x: 60, y: 30 } });
    await scroller.press('ArrowDown');
    await A.page.keyboard.type('zzz');
    await A.page.keyboard.press('Enter');
    check(await content(g, 2, 1) === 'zzz', 'A\'s own sheet takes the typing');
    await A.page.waitForSelector('#fv-status:text-is("Converted + saved")', { timeout: 15000 });
  });
}

browser.runOwnPhases({ signin: signinPhase, readers: readersPhase });
