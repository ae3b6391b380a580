// Browser checks of the files page and the document viewer with two accounts, in phases run by
// files_e2e_test.cpp:
//   signin — A and B sign in, each in a profile of its own (kept for the next phase);
//   files  — A creates a document from the New menu's route, shares it with B with edit right
//            through the share dialog, opens it and takes the edit lease; B's files page lists
//            it as shared, B's viewer shows the banner with A's name and stays read-only; A's
//            save lands; when A's page goes, its lease is released and B can write after a
//            reload; when A then takes B's edit right away, B's banner says so and B's lease
//            goes; on a phone a sheet shows its read-only preview. Light, dark and phone-width
//            screenshots along the way.
// Fails on console errors, page errors, CSP violations and failed requests other than the ones
// asked for on purpose and routes of areas not built yet.
'use strict';
const path = require('node:path');
const browser = require(path.join(__dirname, '..', 'support', 'browser.cjs'));
const accounts = require(path.join(__dirname, '..', 'support', 'accounts.cjs'));
const { base, check, shot } = browser;

const notLanded = [/^\/api\/desktop\/mail-config$/, /^\/api\/sync\//, /^\/api\/compose\/scheduled/,
  /^\/api\/contacts\//, /^\/api\/saved-searches$/];
// B asks for the lease while A holds it, and renews it after A took B's edit right away:
// refused on purpose.
const expected = new Map([['/api/files/lease-acquire', [409, 403]]]);

const openAs = profile => accounts.openAs(profile, { watch: { notLanded, expected }, dialogs: true });

const { signInAs } = accounts;

const signinPhase = () => accounts.signInBoth({ watch: { notLanded, expected }, dialogs: true });

const { setDark } = accounts;
const post = accounts.postJSON;

// Whether the document's lease is free within 10 s, as the page sees it.
function leaseFreed(page, id) {
  return page.evaluate(async id => {
    for (let i = 0; i < 40; i++) {
      const d = await (await fetch('/api/files/lease?id=' + id)).json();
      if (d.holder === '') return true;
      await new Promise(r => setTimeout(r, 250));
    }
    return false;
  }, id);
}

async function filesPhase() {
  const emailA = process.env.QV_EMAIL, emailB = process.env.QV_EMAIL_B;
  const A = await openAs(process.env.QV_PROFILE);
  const B = await openAs(process.env.QV_PROFILE_B);
  await accounts.concludeBoth(A, B, { failureShot: 'failure-files' }, async () => {
    // A's files page, empty at first; then a document, a sheet and an upload.
    await A.page.goto(base + '/files', { waitUntil: 'load' });
    await A.page.waitForSelector('#files-empty:not(.hidden)');
    await shot(A.page, 'files-empty');
    const created = await post(A.page, '/api/files/create', { name: 'Launch plan', kind: 'doc', body: '<h1>Launch plan</h1><p>Draft</p>' });
    check(created.status === 200, 'A creates the document');
    const id = created.body.id;
    await post(A.page, '/api/files/create', { name: 'Budget', kind: 'sheet', body: 'item,cost\nvenue,1200\ncatering,800\n' });
    await A.page.setInputFiles('#files-upload-input', { name: 'notes.md', mimeType: 'text/markdown', buffer: Buffer.from('# Notes\n\n- one\n- two\n') });
    await A.page.waitForSelector('#files-uploads li:has-text("notes.md")', { timeout: 15000 });
    await A.page.waitForSelector('#files-rows tr[data-id="' + id + '"]');
    check(await A.page.locator('#files-rows tr').count() === 3, 'the list shows the three entries');
    await shot(A.page, 'files-list');

    // The share dialog: B gets edit right.
    await A.page.click('#files-rows tr[data-id="' + id + '"] button[aria-label^="Actions"]');
    await A.page.click('.qv-menu button:has-text("Share")');
    await A.page.waitForSelector('#files-share-list select[data-user="' + emailB + '"]');
    await A.page.selectOption('#files-share-list select[data-user="' + emailB + '"]', 'edit');
    await shot(A.page, 'files-share-dialog');
    await A.page.click('#files-share-save');
    await A.page.waitForSelector('#files-share-modal.hidden', { state: 'attached' });
    await A.page.waitForSelector('#files-rows tr[data-id="' + id + '"] :text("Shared")');
    await setDark(A.page, true);
    await shot(A.page, 'files-list-dark');
    await setDark(A.page, false);

    // A opens the document and holds the lease.
    await A.page.goto(base + '/files/view?id=' + id, { waitUntil: 'load' });
    await A.page.waitForSelector('#fv-doc[contenteditable="true"]');
    check(await A.page.title() === 'Launch plan — Stackery', 'the viewer is titled by the name');
    await A.page.click('#fv-doc p');
    await A.page.keyboard.press('End');
    await A.page.keyboard.type(' — Written by A');
    await A.page.click('#fv-save');
    await A.page.waitForSelector('#fv-status:has-text("Saved")');
    await setDark(A.page, false);
    await shot(A.page, 'viewer-a-editing');

    // B sees it shared and cannot write while A holds it.
    await B.page.goto(base + '/files', { waitUntil: 'load' });
    await B.page.waitForSelector('#files-rows tr[data-id="' + id + '"] :text("Can edit")');
    await B.page.goto(base + '/files/view?id=' + id, { waitUntil: 'load' });
    await B.page.waitForSelector('#fv-banner:not(.hidden)');
    const banner = await B.page.textContent('#fv-banner');
    const nameA = emailA.slice(0, emailA.indexOf('@'));
    check(banner === nameA + ' is editing — read-only until they close it or go idle (~60s)', 'B sees the banner with A\'s name: ' + banner);
    check(await B.page.getAttribute('#fv-doc', 'contenteditable') === 'false', 'B\'s editor is read-only');
    check((await B.page.textContent('#fv-doc')).includes('Written by A'), 'B reads A\'s saved text');
    await setDark(B.page, false);
    await shot(B.page, 'viewer-b-banner');
    await setDark(B.page, true);
    await shot(B.page, 'viewer-b-banner-dark');
    await setDark(B.page, false);
    await B.page.setViewportSize({ width: 390, height: 780 });
    await shot(B.page, 'viewer-b-phone');
    await B.page.setViewportSize({ width: 1280, height: 800 });

    // A leaves through the page's link: the lease goes with it, and B's reload may write.
    await Promise.all([A.page.waitForURL(/\/files$/), A.page.click('a[aria-label="Back to files"]')]);
    const released = await leaseFreed(B.page, id);
    check(released, 'A\'s lease went when A left');
    await B.page.reload({ waitUntil: 'load' });
    await B.page.waitForSelector('#fv-doc[contenteditable="true"]', { timeout: 10000 });
    check(await B.page.isHidden('#fv-banner'), 'no banner once A has left');
    await shot(B.page, 'viewer-b-editing');

    // A takes B's edit right away while B writes: B's next renewal is refused, and the banner
    // says why instead of naming a writer; B's lease goes at once, so A may write.
    const revoked = await post(A.page, '/api/files/set-shares', { id, shares: [{ shared_with: emailB, can_edit: false }] });
    check(revoked.status === 200, 'A makes B a reader');
    await B.page.waitForSelector('#fv-banner:not(.hidden)', { timeout: 25000 });
    const revokedBanner = await B.page.textContent('#fv-banner');
    check(revokedBanner === 'Your right to edit was taken away — read-only', 'B\'s banner says the right was taken away: ' + revokedBanner);
    check(await B.page.getAttribute('#fv-doc', 'contenteditable') === 'false', 'B\'s editor is read-only');
    const freed = await leaseFreed(A.page, id);
    check(freed, 'B\'s lease went with the right');
    await shot(B.page, 'viewer-b-revoked');
    // B leaves too, so no lease stays behind.
    await Promise.all([B.page.waitForURL(/\/files$/), B.page.click('a[aria-label="Back to files"]')]);

    // On a phone the sheet shows its read-only preview (wider screens open the editor).
    const sheetRow = A.page.locator('#files-rows tr', { hasText: 'Budget' });
    const sheetID = await sheetRow.getAttribute('data-id');
    await A.page.setViewportSize({ width: 390, height: 780 });
    await A.page.goto(base + '/files/view?id=' + sheetID, { waitUntil: 'load' });
    await A.page.waitForSelector('#fv-sheet-table table td:has-text("catering")');
    check(await A.page.isVisible('text=Read-only view — edit on the web app'), 'the sheet says where to edit it');
    await shot(A.page, 'viewer-sheet');
    await A.page.setViewportSize({ width: 1280, height: 800 });
    await A.page.goto(base + '/files', { waitUntil: 'load' });
  });
}

browser.runOwnPhases({ signin: signinPhase, files: filesPhase });
