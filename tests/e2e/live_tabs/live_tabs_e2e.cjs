// Browser checks of two tabs (two pages of one signed-in browser) on the inbox, in phases run by
// live_tabs_e2e_test.cpp:
//   signin — sign in (the profile keeps the cookie for the later phase);
//   tabs   — a star shows "⭐" at once in the tab that set it, and the other tab re-reads its
//            sidebar and that row, and a third tab its open message, through the labels_changed
//            event; archiving removes the row from the other
//            tab live, and archiving the last message shows "Inbox Zero — great job!" in both,
//            with neither tab reloading.
// In the desktop application a native bridge hands the server's live events to the page; headless
// Chromium has no such bridge, so each tab gets a small stand-in that reads the server's own event
// stream and hands its events to the page through the same global.
// Fails on console errors, page errors, CSP violations and failed requests other than routes of
// areas not built yet.
'use strict';
const path = require('node:path');
const { base, email, fail, check, shot, signIn, watch, open, conclude } = require(path.join(__dirname, '..', 'support', 'browser.cjs'));

const inbox = base + '/mailbox/' + email + '/inbox';
const notLanded = [/^\/api\/desktop\/mail-config$/, /^\/static\/sounds\//, /^\/api\/sync\//,
  /^\/api\/compose\/scheduled/, /^\/static\/js\/email-contrast\.js$/];
const live = { timeout: 15000 };  // generous: an event crosses the server and the other tab

// The bridge stand-in: hub events for the viewed account go to the handler the shell registers.
function installBridge() {
  window.qvDesktopInitSSE = function (handler) {
    const viewed = () => String(window.getCurrentAccountEmail ? window.getCurrentAccountEmail() : '').toLowerCase();
    const stream = new EventSource('/api/events?mailbox=inbox');
    window.__qvBridgeOpen = new Promise(resolve => stream.addEventListener('connected', () => resolve(true), { once: true }));
    ['new_message', 'labels_changed', 'sync_progress', 'auth_expired'].forEach(type => {
      stream.addEventListener(type, e => {
        let data = {};
        try { data = JSON.parse(e.data); } catch (_) {}
        const mail = type === 'new_message' || type === 'labels_changed';
        if (mail && data.email && String(data.email).toLowerCase() !== viewed()) return;
        handler(type, data);
      });
    });
  };
}

function rowIds(page) {
  return page.locator('#message-list [data-message-id]').evaluateAll(rs => rs.map(r => r.dataset.messageId));
}

async function openInbox(page) {
  await page.addInitScript(installBridge);
  await page.goto(inbox, { waitUntil: 'load' });
  await page.waitForSelector('#message-list [data-message-id]');
  await page.waitForFunction(() => window.__qvBridgeOpen, null, live);
  await page.evaluate(() => window.__qvBridgeOpen);
  // Cleared by any page load, so its survival shows the tab updated in place.
  await page.evaluate(() => { window.__qvSamePage = true; });
}

async function archiveFromToolbar(page, id) {
  await page.locator('#message-list [data-message-id="' + id + '"] .msg-checkbox').check();
  const done = page.waitForResponse(r => new URL(r.url()).pathname === '/api/messages/bulk/archive');
  await page.locator('#bulk-toolbar [data-bulk="archive"]').click();
  check((await done).status() === 200, 'the archive request succeeds');
}

function emptyStateText(page) {
  return page.locator('#message-list [data-empty-state]').textContent({ timeout: live.timeout });
}

async function signin(page) {
  await signIn(page);
  check(await page.locator('#mailbox-view').count() === 1, 'sign-in lands on the mailbox');
}

async function tabs(a, problems) {
  const starID = process.env.QV_STAR_ID, firstArchiveID = process.env.QV_FIRST_ARCHIVE_ID;
  const b = await a.context().newPage();
  await watch(b, problems, { notLanded });
  await openInbox(a);
  await openInbox(b);
  check((await rowIds(a)).length === 2 && (await rowIds(b)).length === 2, 'both tabs list the two inbox messages');
  await b.waitForFunction(() => { const x = document.querySelector('[data-badge="mail"]'); return x && !x.hidden && x.textContent === '2'; }, null, live);
  check(true, 'tab B\'s mail badge shows 2');

  // Tab C shows the message that tab A will star.
  const c = await a.context().newPage();
  await watch(c, problems, { notLanded });
  await c.addInitScript(installBridge);
  await c.goto(inbox + '/' + starID, { waitUntil: 'load' });
  await c.waitForFunction(() => window.__qvBridgeOpen, null, live);
  await c.evaluate(() => window.__qvBridgeOpen);
  check((await c.locator('#msg-star-btn').textContent()).trim() === '☆', 'tab C shows the message unstarred');

  // Star in tab A: the glyph there at once; tab B hears of it and re-reads its sidebar in place.
  await b.evaluate(() => { document.querySelector('#label-tree-nav > *').dataset.stale = '1'; });
  const bSidebar = b.waitForResponse(r => new URL(r.url()).pathname === '/api/sidebar/tree', live);
  const starred = a.waitForResponse(r => new URL(r.url()).pathname === '/api/messages/star');
  const starA = a.locator('#message-list [data-message-id="' + starID + '"] .qv-star');
  check((await starA.textContent()).trim() === '☆', 'the message starts unstarred');
  await starA.click();
  check((await (await starred).text()) === '⭐', 'the server answers the starred glyph');
  await a.waitForFunction(id => document.querySelector('#message-list [data-message-id="' + id + '"] .qv-star').textContent.trim() === '⭐',
    starID, { timeout: 5000 });
  check(true, 'tab A shows "⭐" on the row at once');
  check((await bSidebar).status() === 200, 'tab B re-reads its sidebar after the labels_changed event');
  await b.waitForFunction(() => !document.querySelector('#label-tree-nav [data-stale]'), null, live);
  check(true, 'tab B\'s sidebar tree is replaced in place');
  check((await rowIds(b)).includes(starID), 'a star removes no row from tab B\'s inbox');
  await b.waitForFunction(id => document.querySelector('#message-list [data-message-id="' + id + '"] .qv-star').textContent.trim() === '⭐',
    starID, live);
  check(true, 'tab B\'s row follows with "⭐"');
  await shot(b, 'tabs-starred-b');
  await c.waitForFunction(() => document.getElementById('msg-star-btn').textContent.trim() === '⭐', null, live);
  check(true, 'tab C\'s open message follows with "⭐"');
  await shot(c, 'tabs-starred-message-c');
  await c.close();
  await shot(a, 'tabs-starred-a');

  // Archive one of the two in tab A: tab B drops its row live and counts one message.
  await archiveFromToolbar(a, firstArchiveID);
  await a.waitForFunction(id => !document.querySelector('#message-list [data-message-id="' + id + '"]'), firstArchiveID, live);
  check(true, 'tab A no longer lists the archived message');
  await b.waitForFunction(id => !document.querySelector('#message-list [data-message-id="' + id + '"]'), firstArchiveID, live);
  check((await rowIds(b)).join() === String(starID), 'tab B removes the archived row live and keeps the other');
  check((await b.locator('#message-count-label').textContent()).trim() === '1 message', 'tab B counts "1 message"');

  // Archive the last one: both tabs reach Inbox Zero.
  await archiveFromToolbar(a, starID);
  const emptyA = await emptyStateText(a);
  check(emptyA.includes('Inbox Zero — great job!'), 'tab A shows "Inbox Zero — great job!"');
  const emptyB = await emptyStateText(b);
  check(emptyB.includes('Inbox Zero — great job!') && emptyB.includes("You're all caught up. Enjoy the peace and quiet."),
    'tab B shows "Inbox Zero — great job!" live');
  check((await rowIds(b)).length === 0, 'tab B lists no message');
  check((await b.locator('#message-count-label').textContent()).trim() === '0 messages', 'tab B counts "0 messages"');
  await b.waitForFunction(() => [...document.querySelectorAll('[data-badge="mail"]')].every(x => x.hidden), null, live);
  check(true, 'tab B\'s mail badge clears');
  await shot(b, 'tabs-inbox-zero-b');
  check(await a.evaluate(() => window.__qvSamePage === true) && await b.evaluate(() => window.__qvSamePage === true),
    'neither tab reloaded');
  await b.close();
}

// The phase named by QV_PHASE; tab B's problems are recorded with tab A's.
(async () => {
  const phase = process.env.QV_PHASE;
  const session = await open({ notLanded });
  await conclude(session, async () => {
    if (phase === 'signin') await signin(session.page);
    else if (phase === 'tabs') await tabs(session.page, session.problems);
    else fail('unknown phase ' + phase);
  }, { clean: 'no console errors, CSP violations or failed requests', failureShot: 'failure-' + process.env.QV_PHASE });
})();
