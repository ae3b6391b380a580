// Browser walk of a new user's first minutes, in phases run by first_use_e2e_test.cpp:
//   walk  — the first sign-in: the inbox list says its mail is being fetched (never "Inbox
//           Zero") and grows to the whole mailbox as the synchronisation lands, and again
//           when more mail arrives, without a reload; accented names keep their initials;
//           unread dates fit their column; the sidebar marks the folder in view; archived
//           messages show in Archive at once; a search from an open message lists its hits;
//           j/k keep one direction; c opens compose; settings and filters load cleanly and
//           "Run on Inbox" says how many matched;
//   phone — at 390 x 844 every message action is on screen without horizontal scrolling, and
//           a message can be replied to and forwarded.
// Fails on console errors, page errors, CSP violations and failed requests other than routes
// of areas not built yet.
'use strict';
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { base, email, check, shot, signIn, runPhases } = require(path.join(__dirname, '..', 'support', 'browser.cjs'));

const mailbox = base + '/mailbox/' + email;
// The sign-in page asks for the desktop's own mail-server settings, which only the single-process
// desktop answers; the core says 404.
const notLanded = [/^\/static\/sounds\//, /^\/api\/desktop\/mail-config$/];

function rowIds(page) {
  return page.$$eval('#message-list [data-message-id]', rs => rs.map(r => r.dataset.messageId));
}
function countText(page) { return page.locator('#message-count-label').textContent().then(t => t.trim()); }
async function waitCount(page, text, timeout) {
  await page.waitForFunction(t => {
    const l = document.getElementById('message-count-label');
    return l && l.textContent.trim() === t;
  }, text, { timeout });
}
function seed(folder, count, prefix) {
  execFileSync('/usr/bin/python3', [process.env.QV_SEED_SCRIPT, process.env.QV_IMAP_HOST, process.env.QV_IMAP_PORT,
    email, process.env.QV_PASSWORD, folder, String(count), prefix, '0.01', '0']);
}
async function sidebarCurrent(page) {
  return page.$$eval('#label-tree-nav a.qv-current', as => as.map(a => a.getAttribute('href').split('/').pop()));
}
async function openFolder(page, slug) {
  await page.click('#label-tree-nav a[href$="/' + slug + '"]');
  await page.waitForFunction(s => { const m = document.getElementById('label-slug'); return m && m.content === s; }, slug);
}

async function walk(page) {
  // Every text the inbox's empty state shows, from the page's first parse on.
  await page.addInitScript(() => {
    const seen = window.__qvEmptyStates = [];
    const note = () => document.querySelectorAll('#message-list [data-empty-state]').forEach(e => {
      const t = e.textContent.replace(/\s+/g, ' ').trim();
      // Met while the parser is still inside it: its text has not arrived yet.
      if (!t && document.readyState === 'loading') return;
      if (seen[seen.length - 1] !== t) seen.push(t);
      // The fetching state as it showed, for its picture once the sync is through.
      if (e.hasAttribute('data-first-sync')) window.__qvFirstSyncState = e.outerHTML;
    });
    new MutationObserver(note).observe(document, { childList: true, subtree: true, characterData: true });
  });
  // First sign-in: the synchronisation is still filling the store when the inbox renders.
  await signIn(page);
  await page.waitForSelector('#mailbox-view');
  await page.evaluate(() => { window.__qvSamePage = true; });
  await waitCount(page, '300 messages', 120000);
  check(true, 'after the first sign-in the inbox reaches "300 messages" without a reload');
  const states = await page.evaluate(() => window.__qvEmptyStates);
  check(!states.some(t => t.includes('Inbox Zero')) && states.every(t => /^Fetching your mail… (\d+ of \d+ messages so far|Connecting to your mail server)/.test(t)),
    'while the first sync filled the inbox it said the mail was being fetched, never Inbox Zero (' + states.join(' / ') + ')');
  // Its picture: the state put back in place of the rows for a moment (it showed too briefly to catch).
  if (await page.evaluate(() => !!window.__qvFirstSyncState)) {
    await page.evaluate(() => {
      const l = document.getElementById('message-list');
      window.__qvRows = [...l.childNodes];
      l.replaceChildren();
      l.insertAdjacentHTML('beforeend', window.__qvFirstSyncState);
    });
    const dark = await page.evaluate(() => document.documentElement.classList.contains('dark'));
    for (const [name, on] of [['inbox-first-sync', false], ['inbox-first-sync-dark', true]]) {
      await page.evaluate(on => document.documentElement.classList.toggle('dark', on), on);
      await shot(page, name);
    }
    await page.evaluate(dark => {
      document.documentElement.classList.toggle('dark', dark);
      document.getElementById('message-list').replaceChildren(...window.__qvRows);
    }, dark);
  }
  check(await page.locator('#infinite-scroll-sentinel').count() === 1, 'a next-page element follows the grown list');
  await page.locator('#infinite-scroll-sentinel').scrollIntoViewIfNeeded();
  await page.waitForFunction(() => document.querySelectorAll('#message-list [data-message-id]').length > 50, null, { timeout: 10000 });
  check(true, 'scrolling loads the next page of the grown list');
  await page.evaluate(() => document.getElementById('main-content').scrollTo(0, 0));

  // More mail while the inbox is open: the list and its counter follow.
  seed('INBOX', 60, 'Late arrival');
  await waitCount(page, '360 messages', 90000);
  const top = await page.locator('#message-list [data-message-id] .qv-subject').first().textContent();
  check(/Late arrival 60/.test(top), 'the newest arrival is on top (' + top.trim() + ')');
  check(await page.evaluate(() => window.__qvSamePage === true), 'the list grew without a page load');

  // Names with accents keep their first letters.
  const avatars = await page.$$eval('#message-list .qv-avatar', as => as.map(a => a.textContent.trim()));
  check(avatars.length > 0 && avatars.every(a => !a.includes('\uFFFD')), 'no avatar shows U+FFFD');
  for (const want of ['ÉD', 'ZÅ', 'ŁŻ', 'ØØ']) check(avatars.includes(want), 'an avatar reads ' + want);

  // Unread rows set their dates in bold; the dates still fit their column.
  const overflowing = await page.$$eval('#message-list .qv-unread .qv-date', ds =>
    ds.filter(d => d.offsetParent !== null && d.scrollWidth > d.clientWidth).map(d => d.textContent.trim()));
  check(overflowing.length === 0, 'no unread date overflows its column' + (overflowing.length ? ': ' + overflowing.join(', ') : ''));
  await shot(page, 'inbox');

  // The sidebar marks the folder in view.
  check((await sidebarCurrent(page)).join() === 'inbox', 'the sidebar marks the inbox');
  await openFolder(page, 'projects');
  await page.waitForFunction(() => [...document.querySelectorAll('#label-tree-nav a.qv-current')].some(a => /\/projects$/.test(a.href)), null, { timeout: 5000 });
  check((await sidebarCurrent(page)).join() === 'projects', 'after opening Projects the sidebar marks Projects alone');
  await openFolder(page, 'sent');
  await page.waitForFunction(() => [...document.querySelectorAll('#label-tree-nav a.qv-current')].some(a => /\/sent$/.test(a.href)), null, { timeout: 5000 });
  check((await sidebarCurrent(page)).join() === 'sent', 'after opening Sent the sidebar marks Sent alone');

  // Archive four: the Archive folder lists them at once.
  await openFolder(page, 'archive');
  await waitCount(page, '30 messages', 10000);
  await openFolder(page, 'inbox');
  const chosen = (await rowIds(page)).slice(2, 6);
  for (const id of chosen) await page.locator('[data-message-id="' + id + '"] .msg-checkbox').check();
  const archived = page.waitForResponse(r => new URL(r.url()).pathname === '/api/messages/bulk/archive');
  await page.click('#bulk-toolbar [data-bulk="archive"]');
  check((await archived).status() === 200, 'the bulk archive answers 200');
  await waitCount(page, '356 messages', 10000);
  await openFolder(page, 'archive');
  await waitCount(page, '34 messages', 10000);
  const inArchive = await rowIds(page);
  check(chosen.every(id => inArchive.includes(id)), 'the Archive view shows the four archived messages at once');

  // j/k: one direction in the list and in a message (j newer, k older).
  await openFolder(page, 'inbox');
  const ids = await rowIds(page);
  await page.keyboard.press('k');
  await page.keyboard.press('k');
  await page.keyboard.press('j');
  await page.keyboard.press('k');
  await page.keyboard.press('k');
  await page.keyboard.press('k');
  // A sidebar refresh (as live events bring) between presses keeps the list position.
  await page.evaluate(() => new Promise(done => {
    document.addEventListener('htmx:afterSettle', () => done(), { once: true });
    window.refreshLabelCounts();
  }));
  await page.keyboard.press('j');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#message-view');
  check(page.url().endsWith('/inbox/' + ids[2]), 'k moves to older rows and j back to newer ones in the list, across a sidebar refresh');
  await page.keyboard.press('j');
  await page.waitForFunction(id => location.pathname.endsWith('/' + id), ids[1], { timeout: 10000 });
  check(true, 'j in the message opens the newer message, the row above it');
  await page.keyboard.press('k');
  await page.waitForFunction(id => location.pathname.endsWith('/' + id), ids[2], { timeout: 10000 });
  check(true, 'k in the message opens the older one again');

  // A newsletter.
  await page.goto(mailbox + '/inbox?q=' + encodeURIComponent('Weekly Brief'), { waitUntil: 'load' });
  await page.waitForSelector('#message-list [data-message-id]');
  await page.click('#message-list [data-message-id]');
  await page.waitForSelector('#message-body .qv-email-body');
  await page.waitForTimeout(300);
  check(/What happened this week/.test(await page.locator('#message-body').textContent()), 'the newsletter body shows');
  await shot(page, 'newsletter');

  // Searching from an open message shows the hits as a list.
  await page.fill('#search-input', 'Projects kickoff');
  await page.press('#search-input', 'Enter');
  await page.waitForSelector('#mailbox-view');
  const u = new URL(page.url());
  check(u.pathname === '/mailbox/' + email + '/inbox' && u.searchParams.get('q') === 'Projects kickoff',
    'the search goes to the list address, without the message id (' + u.pathname + u.search + ')');
  await page.waitForSelector('#message-list [data-message-id]');
  const hits = await page.$$eval('#message-list [data-message-id] .qv-subject', ss => ss.map(s => s.textContent.trim()));
  // Ten in Projects, the seventh of them a newsletter with a subject of its own.
  check(hits.length === 9 && hits.every(h => /^Projects kickoff \d+$/.test(h)),
    'the result list shows the 9 hits (' + hits.length + ': ' + hits.slice(0, 3).join(', ') + ')');
  check(await countText(page) === '9 messages', 'the counter says "9 messages" (' + await countText(page) + ')');

  // c composes.
  await page.goto(mailbox + '/inbox', { waitUntil: 'load' });
  await page.waitForSelector('#message-list [data-message-id]');
  await Promise.all([page.waitForURL(/\/compose$/, { timeout: 10000 }), page.keyboard.press('c')]);
  await page.waitForSelector('#to');
  check(true, 'c opens compose');
  await shot(page, 'compose');

  // Settings and filters load cleanly; Run on Inbox says how many matched.
  await page.goto(base + '/settings', { waitUntil: 'load' });
  await page.waitForTimeout(500);
  await page.goto(base + '/filters', { waitUntil: 'load' });
  await page.click('#filters-run');
  await page.waitForFunction(() => /matched/.test(document.getElementById('filters-status').textContent), null, { timeout: 30000 });
  const status = await page.locator('#filters-status').textContent();
  check(/Filters ran on 356 inbox messages: \d+ matched\./.test(status), 'Run on Inbox reports the matched messages (' + status.trim() + ')');
}

async function phone(page) {
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(mailbox + '/inbox', { waitUntil: 'load' });
  await page.waitForSelector('#message-list [data-message-id]');
  await page.waitForTimeout(300);
  await shot(page, 'phone-inbox');
  const first = (await rowIds(page))[0];
  await page.click('#message-list [data-message-id="' + first + '"]');
  await page.waitForSelector('#message-view');
  await page.waitForTimeout(300);
  await shot(page, 'phone-message');
  const wide = await page.evaluate(() => ({
    doc: document.documentElement.scrollWidth, bar: document.getElementById('message-toolbar').scrollWidth,
  }));
  check(wide.doc <= 390 && wide.bar <= 390, 'nothing scrolls sideways at 390 px (page ' + wide.doc + ', toolbar ' + wide.bar + ')');
  const actions = ['Archive', 'Delete', 'Report spam', 'Labels', 'Star'];
  for (const name of actions) {
    const b = page.locator('#message-toolbar [aria-label="' + name + '"]');
    const box = await b.boundingBox();
    check(await b.isVisible() && box && box.x >= 0 && box.x + box.width <= 390, name + ' is on screen');
  }
  for (const name of ['Reply', 'Reply All', 'Forward']) {
    const b = page.locator('#message-reply-bar button', { hasText: new RegExp('^\\s*' + name + '\\s*$') });
    await b.scrollIntoViewIfNeeded();
    const box = await b.boundingBox();
    check(await b.isVisible() && box && box.x >= 0 && box.x + box.width <= 390, name + ' is reachable');
  }
  await shot(page, 'phone-message-end');
  await Promise.all([page.waitForURL(/\/compose\?reply=/), page.locator('#message-reply-bar button', { hasText: /^\s*Reply\s*$/ }).click()]);
  check(true, 'Reply opens compose for the message');
  await page.waitForTimeout(500);
  await shot(page, 'phone-reply');
  await page.goBack({ waitUntil: 'load' });
  await page.waitForSelector('#message-view');
  await Promise.all([page.waitForURL(/\/compose\?forward=/), page.locator('#message-reply-bar button', { hasText: /^\s*Forward\s*$/ }).click()]);
  check(true, 'Forward opens compose for the message');

  // A newsletter at phone width: its 600 px table scrolls inside its own box, not the page.
  await page.goto(mailbox + '/inbox?q=' + encodeURIComponent('Weekly Brief'), { waitUntil: 'load' });
  await page.waitForSelector('#message-list [data-message-id]');
  await page.click('#message-list [data-message-id]');
  await page.waitForSelector('#message-body .qv-email-body');
  await page.waitForTimeout(300);
  check(await page.evaluate(() => document.documentElement.scrollWidth) <= 390, 'a newsletter does not widen the page at 390 px');
  await shot(page, 'phone-newsletter');

  // Desktop size of the same message view.
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(mailbox + '/inbox/' + first, { waitUntil: 'load' });
  await page.waitForTimeout(300);
  await shot(page, 'desktop-message');
}

runPhases({ walk, phone }, {
  notLanded,
  clean: 'no console errors, CSP violations or failed requests',
});
