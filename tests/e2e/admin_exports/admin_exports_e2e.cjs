// The admin console's exports section as an administrator (A) uses it: export A's mailbox,
// download the archive, seed B from it and watch the progress; then B finds the mail in the inbox.
'use strict';
const path = require('node:path');
const browser = require(path.join(__dirname, '..', 'support', 'browser.cjs'));
const accounts = require(path.join(__dirname, '..', 'support', 'accounts.cjs'));
const { base, check, fail, shot } = browser;

const { A, B } = accounts;

const notLanded = [/^\/api\/desktop\/mail-config$/, /^\/static\/sounds\//, /^\/api\/compose\/scheduled/, /^\/api\/chat\//,
  /^\/api\/contacts\//, /^\/api\/saved-searches$/];

// The refusal the test asks for on purpose: an upload that is no archive.
const refusals = new Map([['/api/admin/seed-upload', 400]]);
const openAs = who => accounts.openAs(who.profile, { watch: { notLanded, expected: refusals } });

const signInAs = (page, who) => accounts.signInAs(page, who.email, who.password);

const signinPhase = () => accounts.signInBoth({ watch: { notLanded, expected: refusals } });

async function setDark(page, on) {
  await page.evaluate(dark => document.documentElement.classList.toggle('dark', dark), on);
}

// Waits (up to 60 s, a sync may still run) until A's inbox holds its two messages in the store.
async function awaitSynced(page) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const n = await page.evaluate(async () => {
      const r = await fetch('/api/admin/user-counts');
      return r.ok ? r.json() : [];
    });
    const mine = n.find(c => c.email === A.email);
    if (mine && mine.msgCount >= 2) return;
    if (Date.now() > deadline) fail('A\'s mail was not synced: ' + JSON.stringify(n));
    await page.waitForTimeout(500);
  }
}

async function exportsPhase() {
  const a = await openAs(A);
  const b = await openAs(B);
  try {
    const P = a.page;
    await P.goto(base + '/settings/admin', { waitUntil: 'load' });
    await awaitSynced(P);
    await P.waitForSelector('#admin-exports-body tr');
    check((await P.locator('#admin-exports-body').textContent()).includes('No exports yet'), 'no export is listed at first');
    await P.locator('#admin-exports').scrollIntoViewIfNeeded();
    await setDark(P, false);
    await shot(P, 'exports-empty');

    await P.selectOption('#admin-export-account', A.email);
    await P.click('#admin-export-start');
    await P.waitForSelector('#admin-exports-body tr.admin-export-row[data-status="completed"]', { timeout: 60000 });
    const cells = await P.locator('#admin-exports-body tr.admin-export-row').first().locator('td').allTextContents();
    check(cells[1] === A.email && cells[2] === 'Ready' && cells[3] === '2', 'the export is listed as ready with two messages: ' + cells.join(' | '));

    // The row's link serves the archive.
    const href = await P.locator('#admin-exports-body tr.admin-export-row a:has-text("Download")').getAttribute('href');
    const res = await P.context().request.get(base + href);
    const body = await res.body();
    check(res.status() === 200 && res.headers()['content-type'] === 'application/vnd.sqlite3', 'the download answers with an archive: ' + res.status());
    check(body.subarray(0, 15).toString('latin1') === 'SQLite format 3', 'the download is an SQLite file');
    check(/^attachment; filename=".+\.sqlite"$/.test(res.headers()['content-disposition'] || ''), 'it is named as an archive: ' + res.headers()['content-disposition']);

    // Seed B from the export.
    const source = await P.locator('#admin-seed-source option').evaluateAll(os => os.map(o => o.value).filter(v => v.startsWith('backup:')));
    check(source.length === 1, 'the finished export is offered as a source');
    await P.selectOption('#admin-seed-source', source[0]);
    await P.selectOption('#admin-seed-target', B.email);
    await P.click('#admin-seed-start');
    await P.waitForSelector('#admin-seed-job[data-state="done"]', { timeout: 60000 });
    const result = await P.locator('#admin-seed-result').textContent();
    check(/^2 messages added, 0 already present, \d+ labels\.$/.test(result), 'the seed reports its counts: ' + result);
    await P.locator('#admin-exports').scrollIntoViewIfNeeded();
    await shot(P, 'exports-seeded');
    await setDark(P, true);
    await shot(P, 'exports-seeded-dark');
    await setDark(P, false);

    // Seeding again adds nothing.
    await P.click('#admin-seed-start');
    await P.waitForFunction(() => {
      const r = document.getElementById('admin-seed-result');
      return r && r.textContent.startsWith('0 messages added, 2 already present');
    }, null, { timeout: 60000 });
    check(true, 'a second seed skips every message');

    // An upload that is no archive is refused with the reason.
    await P.setInputFiles('#admin-seed-file', { name: 'notes.sqlite', mimeType: 'application/octet-stream', buffer: Buffer.from('plain text, not a database at all, sorry') });
    await P.waitForFunction(() => document.getElementById('admin-seed-upload-result').textContent.startsWith('not a valid Quorvane export file'));
    check(true, 'a file that is no archive is refused');

    // B finds the seeded mail in the inbox.
    const Q = b.page;
    await Q.goto(base + '/mailbox/' + B.email + '/inbox', { waitUntil: 'load' });
    check(await Q.getByText('Budget review').first().isVisible(), "the seeded 'Budget review' is in B's inbox");
    check(await Q.getByText('Offsite agenda').first().isVisible(), "the seeded 'Offsite agenda' is in B's inbox");
    await shot(Q, 'seeded-inbox');

    const problems = a.problems.concat(b.problems);
    check(problems.length === 0, 'no console errors or failed requests: ' + problems.join('; '));
  } catch (e) {
    try { await shot(a.page, 'failure-exports-a'); await shot(b.page, 'failure-exports-b'); } catch (_) {}
    throw e;
  } finally {
    await a.ctx.close();
    await b.ctx.close();
  }
}

browser.runOwnPhases({ signin: signinPhase, exports: exportsPhase });
