// Live co-editing of a shared sheet in the file viewer, two accounts in two browser contexts, in
// phases run by sheet_relay_e2e_test.cpp:
//   signin — A and B sign in, each in a profile of its own (kept for the next phase);
//   relay  — A creates a sheet and shares it with B with edit right; both open it in the viewer
//            and see "2 editing"; A's edit shows in B within a second; a burst of 120 commands
//            all reach B with no further edit; both write one cell at once and end with
//            byte-identical workbooks; after A's autosave B reloads and sees A's inserted rows
//            once; A's two tabs see each other's edits; B leaves and A's count drops. Light,
//            dark and phone-width screenshots along the way.
// Fails on console errors, page errors, CSP violations and failed requests.
'use strict';
const path = require('node:path');
const browser = require(path.join(__dirname, '..', 'support', 'browser.cjs'));
const accounts = require(path.join(__dirname, '..', 'support', 'accounts.cjs'));
const { base, check, fail, shot } = browser;

const notLanded = [/^\/api\/desktop\//, /^\/static\/sounds\//, /^\/api\/sync\//, /^\/api\/compose\/scheduled/,
  /^\/api\/contacts\//, /^\/api\/saved-searches$/, /^\/api\/chat\//];

const openAs = profile => accounts.openAs(profile, { watch: { notLanded } });

const { signInAs } = accounts;

const signinPhase = () => accounts.signInBoth({ watch: { notLanded } });

const post = accounts.postJSON;

function engine(page) {
  const f = page.frames().find(fr => fr.url().includes('/cellweave/index.html'));
  if (!f) fail('no engine frame');
  return f;
}

// Opens the viewer and waits for the engine to hold the sheet.
async function openViewer(page, id) {
  await page.goto(base + '/files/view?id=' + id, { waitUntil: 'load' });
  await page.waitForSelector('#fv-sheet-editor iframe', { timeout: 15000 });
  let f = null;
  for (let i = 0; i < 100 && !f; i++) {
    f = page.frames().find(fr => fr.url().includes('/cellweave/index.html'));
    if (!f) await page.waitForTimeout(100);
  }
  if (!f) fail('no engine frame');
  await f.waitForFunction(() => window.__cellweave && window.__cellweave.stats.opens > 0, null, { timeout: 30000 });
  return f;
}

const act = (f, cmds) => f.evaluate(c => window.__cellweave.act(c), cmds);
const sheetOf = f => f.evaluate(() => window.__cellweave.session.book.sheets()[0].sheet_id);
// Cell contents of the first sheet (by index; commands name sheets by id).
const content = (f, row, col) => f.evaluate(([r, c]) => window.__cellweave.session.book.model.getCellContent(0, r, c), [row, col]);
const waitCell = (f, row, col, value, timeout) =>
  f.waitForFunction(([r, c, v]) => window.__cellweave.session.book.model.getCellContent(0, r, c) === v, [row, col, value], { timeout });
const bytes = f => f.evaluate(() => Array.from(window.__cellweave.save()));
const peers = page => page.locator('#fv-peers-text').textContent();

async function relayPhase() {
  const emailB = process.env.QV_EMAIL_B;
  const A = await openAs(process.env.QV_PROFILE);
  const B = await openAs(process.env.QV_PROFILE_B);
  let A2 = null;
  await accounts.concludeBoth(A, B, { failureShot: 'failure-relay' }, async () => {
    await A.page.goto(base + '/files', { waitUntil: 'load' });
    const created = await post(A.page, '/api/files/create', { name: 'Budget', kind: 'sheet', body: 'item,cost\nvenue,1200\ncatering,800\n' });
    check(created.status === 200, 'A creates the sheet');
    const id = created.body.id;
    const shared = await post(A.page, '/api/files/set-shares', { id, shares: [{ shared_with: emailB, can_edit: true }] });
    check(shared.status === 200, 'A shares it with B with edit right');

    const fa = await openViewer(A.page, id);
    const fb = await openViewer(B.page, id);
    await A.page.waitForSelector('#fv-peers:not(.hidden)', { timeout: 10000 });
    await B.page.waitForSelector('#fv-peers:not(.hidden)', { timeout: 10000 });
    check(await peers(A.page) === '2 editing' && await peers(B.page) === '2 editing', 'both show "2 editing"');
    const sheet = await sheetOf(fa);

    // One edit: in B within a second.
    const t0 = Date.now();
    await act(fa, [{ id: 'cells.set', params: { sheet, row: 10, col: 1, values: [['from A']] } }]);
    await waitCell(fb, 10, 1, 'from A', 1000);
    const ms = Date.now() - t0;
    check(ms < 1000, 'A\'s edit shows in B within 1 s (' + ms + ' ms)');
    await shot(A.page, 'relay-a-editing');
    await shot(B.page, 'relay-b-editing');

    // A burst of 120 commands, then nothing: the tail goes out by itself.
    const burst = Array.from({ length: 120 }, (_, i) => ({ id: 'cells.set', params: { sheet, row: 20 + i, col: 5, values: [['b' + i]] } }));
    await act(fa, burst);
    await waitCell(fb, 139, 5, 'b119', 10000);
    let all = true;
    for (const i of [0, 49, 50, 99, 100, 119]) all = all && await content(fb, 20 + i, 5) === 'b' + i;
    check(all, 'all 120 commands of the burst reach B with no further edit');

    // Both write one cell at the same moment: both end with the same workbook.
    await Promise.all([
      act(fa, [{ id: 'cells.set', params: { sheet, row: 2, col: 2, values: [['A wins?']] } }]),
      act(fb, [{ id: 'cells.set', params: { sheet, row: 2, col: 2, values: [['B wins?']] } }]),
    ]);
    let same = false;
    for (let i = 0; i < 50 && !same; i++) {
      await A.page.waitForTimeout(100);
      const [x, y] = [await bytes(fa), await bytes(fb)];
      same = x.length === y.length && x.every((v, k) => v === y[k]) && (await content(fa, 2, 2)) === (await content(fb, 2, 2));
    }
    check(same, 'a race on one cell ends byte-identical in both browsers (' + await content(fa, 2, 2) + ')');

    // A inserts two rows; after A's autosave B reloads and sees them once.
    await act(fa, [{ id: 'rows.insert', params: { sheet, row: 2, count: 2 } }]);
    await waitCell(fb, 4, 1, 'venue', 3000);
    // The autosave (3 s after the first unsaved edit) has stored a body that holds the insert.
    const savedSeq = await A.page.evaluate(async id => {
      for (let i = 0; i < 80; i++) {
        const f = await (await fetch('/api/files/get?id=' + id, { cache: 'no-store' })).json();
        if (f.relay_seq >= 124) return f.relay_seq;
        await new Promise(r => setTimeout(r, 250));
      }
      return -1;
    }, id);
    check(savedSeq >= 124, 'A\'s autosave stored the body with its place in the log (' + savedSeq + ')');
    check(/^(Saved|Converted \+ saved)$/.test(await A.page.locator('#fv-status').textContent()), 'A\'s page says it saved');
    const fb2 = await openViewer(B.page, id);
    await B.page.waitForTimeout(1000);  // the stream's backlog, if any, has been applied
    const rows = [];
    for (let r = 1; r <= 8; r++) rows.push(await content(fb2, r, 1));
    check(rows[3] === 'venue' && rows[4] === 'catering' && rows.filter(v => v === 'venue').length === 1 &&
      rows[1] === '' && rows[2] === '', 'B\'s reload shows A\'s inserted rows once: ' + JSON.stringify(rows));
    check(await content(fb2, 141, 5) === 'b119' && await content(fb2, 12, 1) === 'from A', 'B\'s reload keeps the earlier edits, moved down by the insert');
    await B.page.waitForSelector('#fv-peers:not(.hidden)', { timeout: 10000 });

    // A's second tab: each tab sees the other's edits; A still counts once.
    A2 = await A.ctx.newPage();
    await browser.watch(A2, A.problems, { notLanded });
    const fa2 = await openViewer(A2, id);
    await A2.waitForSelector('#fv-peers:not(.hidden)', { timeout: 10000 });
    check(await peers(A2) === '2 editing', 'A\'s second tab counts A once');
    await act(fa2, [{ id: 'cells.set', params: { sheet, row: 12, col: 1, values: [['tab two']] } }]);
    await waitCell(fa, 12, 1, 'tab two', 3000);
    await act(fa, [{ id: 'cells.set', params: { sheet, row: 13, col: 1, values: [['tab one']] } }]);
    await waitCell(fa2, 13, 1, 'tab one', 3000);
    await waitCell(fb2, 13, 1, 'tab one', 3000);
    check(true, 'A\'s two tabs see each other\'s edits');

    for (const mode of ['light', 'dark']) {
      await A.page.evaluate(m => { document.documentElement.classList.toggle('dark', m === 'dark'); window.__qvCellweaveThemeSync(m); }, mode);
      await A.page.waitForTimeout(500);
      await shot(A.page, 'relay-a-editing-' + mode);
    }

    // B leaves: A's count drops.
    await B.page.goto(base + '/files', { waitUntil: 'load' });
    await A.page.waitForSelector('#fv-peers.hidden', { state: 'attached', timeout: 10000 });
    check(await A.page.isHidden('#fv-peers'), 'B leaves → A\'s count drops');
    await A2.close();
    A2 = null;

    // A phone shows the read-only preview.
    await B.page.setViewportSize({ width: 390, height: 780 });
    await B.page.goto(base + '/files/view?id=' + id, { waitUntil: 'load' });
    await B.page.waitForSelector('#fv-sheet-table table td:has-text("catering")', { timeout: 10000 });
    check(await B.page.isVisible('text=Read-only view — edit on the web app'), 'a phone shows the read-only preview');
    check(await B.page.locator('#fv-sheet-editor iframe').count() === 0, 'a phone mounts no engine');
    await shot(B.page, 'relay-b-phone');
    await B.page.setViewportSize({ width: 1280, height: 800 });
  });
}

browser.runOwnPhases({ signin: signinPhase, relay: relayPhase });
