// Browser checks of the mail pages, in phases run by mailbox_e2e_test.cpp:
//   signin  — sign in (the profile keeps the cookie for the later phases);
//   online  — the inbox lists mail, page 2 loads on scroll, a search narrows the list, a live
//             row arrives, a message's body is fetched over IMAP with its inline image and PDF,
//             a suspicious message holds its remote image back;
//   offline — with IMAP unreachable the fetched body still shows and an unfetched one says so;
//             mail HTML using the page's own fixed-overlay classes stays inside its body box;
//             at phone width the sidebar starts closed and the menu button opens it.
// Fails on console errors, page errors, CSP violations and failed requests other than routes
// of areas not built yet.
'use strict';
const path = require('node:path');
const { base, email, check, shot, signIn, runPhases } = require(path.join(__dirname, '..', 'support', 'browser.cjs'));

const inbox = base + '/mailbox/' + email + '/inbox';
const notLanded = [/^\/api\/desktop\/mail-config$/, /^\/static\/sounds\//, /^\/api\/counts$/, /^\/api\/sync\//,
  /^\/api\/labels/, /^\/api\/sidebar\//, /^\/api\/compose\/scheduled/, /^\/static\/js\/email-contrast\.js$/];

function rows(page) { return page.locator('#message-list [data-message-id]').count(); }

async function signin(page) {
  await signIn(page);
  check(await page.locator('#mailbox-view').count() === 1, 'sign-in lands on the mailbox');
}

async function online(page) {
  const reportID = process.env.QV_REPORT_ID, prizeID = process.env.QV_PRIZE_ID;
  await page.goto(inbox, { waitUntil: 'load' });
  await page.waitForSelector('#message-list [data-message-id]');
  check(await rows(page) === 50, 'the inbox shows its first 50 messages');
  check((await page.locator('#message-count-label').textContent()).trim() === '53 messages', 'the toolbar counts 53 messages');
  check(await page.locator('#sidebar .qv-current').first().textContent().then(t => /Inbox/i.test(t)), 'the sidebar marks the inbox');
  await shot(page, 'mailbox-inbox');

  // A sidebar refresh replaces the label tree with the server's fragment, button and all.
  const tree = page.waitForResponse(r => new URL(r.url()).pathname === '/api/sidebar/tree', { timeout: 10000 });
  await page.evaluate(() => refreshLabelCounts());
  check((await tree).status() === 200, 'the sidebar tree fragment answers');
  await page.waitForTimeout(300);
  check(await page.locator('#sidebar button', { hasText: '+ Create label' }).count() === 1,
    'after a sidebar refresh the sidebar offers "+ Create label" once');

  // Page 2 on scroll.
  await page.locator('#infinite-scroll-sentinel').scrollIntoViewIfNeeded();
  await page.waitForFunction(() => document.querySelectorAll('#message-list [data-message-id]').length === 53, null, { timeout: 10000 });
  check(await page.locator('#infinite-scroll-sentinel').count() === 0, 'page 2 loaded on scroll and no further page is offered');
  check(await page.evaluate(() => document.getElementById('current-page').getAttribute('content')) === '2', 'current-page meta moved to 2');

  // A live row from the shell's dispatcher, rendered by the server.
  const liveID = process.env.QV_LIVE_ID;
  await page.evaluate(id => qvSSEHandle('new_message', { id: Number(id), fromName: 'Live Sender', subject: 'Arrived just now',
    internalDate: new Date().toISOString(), isRead: false, labels: [{ slug: 'inbox', name: 'Inbox', color: '#3b82f6' }] }), liveID);
  await page.waitForFunction(id => document.querySelector('#message-list [data-message-id]').dataset.messageId === id, liveID, { timeout: 10000 });
  check((await page.locator('#message-list [data-message-id]').first().getAttribute('data-message-id')) === liveID, 'a new_message event inserts its row on top');
  await page.evaluate(id => qvSSEHandle('labels_changed', { action: 'archive', messageIds: [Number(id)] }), liveID);
  check(await page.locator('[data-message-id="' + liveID + '"]').count() === 0, 'an archive event removes the row');

  // Selection shows the bulk toolbar.
  await page.locator('#message-list .msg-checkbox').nth(1).check();
  check(await page.locator('#bulk-toolbar').isVisible(), 'checking a row shows the bulk toolbar');
  await page.locator('#message-list .msg-checkbox').nth(1).uncheck();

  // Search narrows the list.
  await page.fill('#search-input', 'Quarterly');
  await page.press('#search-input', 'Enter');
  await page.waitForFunction(() => document.querySelectorAll('#message-list [data-message-id]').length === 1, null, { timeout: 10000 });
  check(page.url().includes('q=Quarterly'), 'the search is in the address');
  check(await page.locator('text=Clear search').isVisible(), 'a Clear search button shows');
  await shot(page, 'mailbox-search');

  // Open the message: its body is fetched over IMAP, cid: image and PDF from the store.
  await page.evaluate(() => { window.__qvSamePage = true; });
  const pngResp = page.waitForResponse(r => /\/api\/attachments\/\d+$/.test(new URL(r.url()).pathname), { timeout: 20000 });
  await page.click('#message-list [data-message-id="' + reportID + '"]');
  await page.waitForSelector('#message-view', { timeout: 20000 });
  check(await page.locator('#message-body h2').textContent() === 'Quarterly numbers', 'the fetched HTML body shows');
  check(await page.evaluate(() => window.__qvSamePage === true), 'the message opened as a fragment, without a page load');
  const png = await pngResp;
  check(png.headers()['cache-control'] === 'private, max-age=86400', 'the inline PNG is served with a private day-long cache');
  await page.waitForFunction(() => { const i = document.querySelector('#message-body img'); return i && i.complete && i.naturalWidth > 0; });
  check(true, 'the inline chart image renders');
  check(await page.locator('#message-body a[href="https://example.org/q4"]').getAttribute('target') === '_blank', 'links open in a new window');
  const pdfHref = await page.locator('#attachment-list a', { hasText: 'report.pdf' }).getAttribute('href');
  const pdf = await page.request.get(base + pdfHref, { headers: { 'X-Core-Token': process.env.QV_TOKEN } });
  check(pdf.status() === 200 && pdf.headers()['content-disposition'] === 'attachment; filename="report.pdf"', 'the PDF downloads with a safe Content-Disposition');
  check(pdf.headers()['content-security-policy'] === 'sandbox', 'the PDF download is sandboxed');
  check(page.url().endsWith('/inbox/' + reportID + '?q=Quarterly'), 'the message address keeps the search');
  await page.click('#view-headers-btn');
  await page.waitForFunction(() => /Quarterly report/.test(document.getElementById('headers-panel').textContent), null, { timeout: 20000 });
  check(true, 'View headers loads the raw header block');
  await shot(page, 'message-report');

  // Back with Escape, then a suspicious message.
  await page.keyboard.press('Escape');
  await page.waitForSelector('#mailbox-view');
  await page.goto(inbox + '/' + prizeID, { waitUntil: 'load' });
  check((await page.locator('#suspicious-banner').textContent()).includes('Suspicious message (score: 45)'), 'score 45 shows the suspicious banner');
  check(await page.locator('#message-body img[src^="http"]').count() === 0, 'the remote image is held back');
  check(await page.locator('#message-body').textContent().then(t => t.includes('Claim your prize')), 'the suspicious body still shows');
  await shot(page, 'message-suspicious');

  // j/k between messages.
  await page.keyboard.press('k');
  await page.waitForFunction(id => !location.pathname.endsWith('/' + id), prizeID);
  check(page.url().endsWith('/inbox/' + reportID), 'k opens the next older message');

  // A sidebar label loads its (empty) list as a fragment.
  await page.evaluate(() => { window.__qvSamePage = true; });
  await page.click('#label-tree-nav a[href$="/sent"]');
  await page.waitForSelector('[data-empty-state]');
  const empty = await page.locator('[data-empty-state]').textContent();
  check(empty.includes('Nothing here yet') && !empty.includes('Inbox Zero') && !empty.includes('No messages found'),
    'an empty folder says Nothing here yet, and only that');
  await shot(page, 'mailbox-empty-dark');
  check(await page.evaluate(() => window.__qvSamePage === true), 'the folder opened without a page load');
}

async function offline(page) {
  const reportID = process.env.QV_REPORT_ID, offlineID = process.env.QV_OFFLINE_ID;
  await page.goto(inbox + '/' + reportID, { waitUntil: 'load' });
  check(await page.locator('#message-body h2').textContent() === 'Quarterly numbers', 'the body fetched earlier shows without IMAP');
  await page.goto(inbox + '/' + offlineID, { waitUntil: 'load' });
  check((await page.locator('#message-body').textContent()).includes('Loading message body...'), 'an unfetched message says Loading message body...');
  await shot(page, 'message-offline');
  // The light theme too (the account starts dark).
  await page.evaluate(() => document.documentElement.classList.remove('dark'));
  await shot(page, 'message-offline-light');
  await page.goto(inbox + '/' + reportID, { waitUntil: 'load' });
  await page.evaluate(() => document.documentElement.classList.remove('dark'));
  await shot(page, 'message-report-light');
  await page.goto(inbox, { waitUntil: 'load' });
  await page.evaluate(() => document.documentElement.classList.remove('dark'));
  await page.locator('#message-list .msg-checkbox').nth(2).check();
  await page.waitForTimeout(400);  // let the theme's colour transitions finish
  await shot(page, 'mailbox-light');
  await page.setViewportSize({ width: 390, height: 800 });
  await page.reload({ waitUntil: 'load' });
  await page.evaluate(() => document.documentElement.classList.remove('dark'));
  check(!(await page.locator('#sidebar').isVisible()), 'at phone width the sidebar starts closed');
  await page.waitForTimeout(400);
  await shot(page, 'mailbox-phone');
  await page.click('button[aria-label="Menu"]');
  check(await page.locator('#sidebar').isVisible(), 'the menu button opens the sidebar as a drawer');
  await shot(page, 'mailbox-phone-drawer');
  await page.mouse.click(370, 400);  // the scrim beside the drawer
  check(!(await page.locator('#sidebar').isVisible()), 'a tap on the scrim closes the drawer');
  await page.click('button[aria-label="Menu"]');
  await page.click('#label-tree-nav a[href$="/starred"]');
  await page.waitForURL(/\/starred$/);
  check(!(await page.locator('#sidebar').isVisible()), 'a tap on a link inside the drawer follows it and closes the drawer');
  await page.setViewportSize({ width: 1280, height: 800 });
  check(await page.locator('#sidebar').isVisible(), 'back at desktop width the sidebar shows again');

  // Mail that uses the page's own "fixed inset-0 z-50" classes stays inside its body box.
  await page.goto(inbox + '/' + process.env.QV_OVERLAY_ID, { waitUntil: 'load' });
  check(await page.locator('#message-body .fixed.inset-0').count() === 1, 'the overlay markup reaches the page');
  const onTop = await page.evaluate(() => {
    const bar = document.querySelector('header.qv-topbar').getBoundingClientRect();
    const el = document.elementFromPoint(bar.left + bar.width / 2, bar.top + bar.height / 2);
    return !!(el && el.closest('header.qv-topbar'));
  });
  check(onTop, 'mail HTML cannot cover the top bar');
  await shot(page, 'message-overlay-contained');
}

runPhases({ signin, online, offline }, {
  notLanded,
  clean: 'no console errors, CSP violations or failed requests',
});
