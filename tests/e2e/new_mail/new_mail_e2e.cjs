// Browser side of new_mail_e2e_test.cpp: sign in for the first time and leave the inbox open.
// Once the page has asked the server to start the account's new-mail loop it writes the ready
// file; the test then delivers a message, which must appear in the list within the page's own
// catch-up interval (30 s), without a reload. Headless Chromium has no desktop bridge, so no
// live event helps: the page's load-time calls and polls alone must carry it.
'use strict';
const path = require('node:path');
const fs = require('node:fs');
const { check, signIn, open, conclude } = require(path.join(__dirname, '..', 'support', 'browser.cjs'));

(async () => {
  const session = await open({ notLanded: [/^\/api\/desktop\/mail-config$/, /^\/static\/sounds\//] });
  const { page } = session;
  await conclude(session, async () => {
    const started = page.waitForResponse(r => new URL(r.url()).pathname === '/api/sync/start', { timeout: 20000 });
    await signIn(page);
    const start = await started;
    check(start.status() === 200, 'the page starts the new-mail loop at load');
    await page.evaluate(() => { window.__qvSamePage = true; });
    fs.writeFileSync(process.env.QV_READY_FILE, 'ready');

    const subject = process.env.QV_SUBJECT;
    await page.waitForFunction(s => Array.from(document.querySelectorAll('#message-list [data-message-id]'))
      .some(r => r.textContent.includes(s)), subject, { timeout: 45000 });
    check(await page.evaluate(() => window.__qvSamePage === true), 'the delivered message shows without a reload');
    check(await page.locator('#outbox-count').count() === 1, 'the sidebar has its Outbox counter');
  }, { clean: 'no console errors, page errors or failed requests', failureShot: 'new-mail-failure' });
})();
