// Browser checks of the invitation card and the address book, in phases run by
// invites_e2e_test.cpp:
//   signin-page — the sign-in page on a first visit: it declares the icon the signed-in pages
//              use, that icon loads, and nothing fails (no /favicon.ico 404, clean console);
//   signin   — sign in (the profile keeps the cookie for the later phases);
//   invite   — the card shows the meeting in the display zone with its three answers; Accept
//              says the response went to the organizer and the card redraws as accepted;
//   contacts — a contact and a label are added from the sidebar, the label attached with the
//              row's "+" menu; compose suggests at most ten contacts by name;
//   contacts-phone — at 390 px every contact's actions (labels, Edit, Delete) lie inside the
//              screen and the page does not scroll sideways;
//   accept, cancelled — a meeting accepted from its card, then its organizer's cancellation:
//              the card offers "Remove from calendar", the calendar shows the meeting struck
//              through, and removing it takes it out of the calendar.
// Light and dark screenshots of each. Fails on console errors, page errors, CSP violations and
// failed requests other than routes of areas not built yet.
'use strict';
const path = require('node:path');
const { base, check, shot, signIn, runPhases } = require(path.join(__dirname, '..', 'support', 'browser.cjs'));

const notLanded = [/^\/api\/desktop\/mail-config$/, /^\/static\/sounds\//, /^\/api\/sync\//, /^\/api\/chat\//,
  /^\/api\/compose\/scheduled/, /^\/api\/saved-searches/];

async function both(page, name) {
  await page.evaluate(() => document.documentElement.classList.remove('dark'));
  await shot(page, name + '-light');
  await page.evaluate(() => document.documentElement.classList.add('dark'));
  await shot(page, name + '-dark');
  await page.evaluate(() => document.documentElement.classList.remove('dark'));
}

async function signinPage(page) {
  await page.goto(base + '/login', { waitUntil: 'load' });
  await page.waitForTimeout(500);  // a favicon request would be answered by now
  const icon = await page.evaluate(() => {
    const l = document.querySelector('link[rel~="icon"]');
    return l ? l.getAttribute('href') : '';
  });
  check(icon === '/static/favicon.svg', 'the sign-in page declares the mail icon: ' + icon);
  const res = await page.request.get(base + icon);
  check(res.status() === 200 && /image\/svg/.test(res.headers()['content-type'] || ''), 'the icon loads as an image');
  await both(page, 'signin-page');
}

async function signin(page) {
  await signIn(page);
  check(true, 'signed in');
}

async function invite(page) {
  await page.goto(base + process.env.QV_MESSAGE_PATH, { waitUntil: 'load' });
  await page.waitForSelector('#invite-card');
  check((await page.locator('#invite-title').textContent()).trim() === 'Roadmap review', 'the card is titled with the summary');
  check((await page.locator('#invite-time').textContent()).trim() === 'Sat, Mar 1, 2025 · 8:00 AM (UTC)', 'the time reads in the display zone');
  check((await page.locator('#invite-organizer').textContent()).includes('Organizer: Olga Organizer'), 'the organizer is named');
  check((await page.locator('#invite-rrule').textContent()).includes('Recurring: FREQ=WEEKLY;COUNT=4'), 'the rule is shown');
  const link = page.locator('#invite-location a');
  check(await link.getAttribute('href') === 'https://meet.example.org/roadmap', 'the join link is the first web address');
  const buttons = await page.locator('#invite-actions button').allTextContents();
  check(JSON.stringify(buttons.map(b => b.trim())) === JSON.stringify(['✓ Accept', '~ Tentative', '✕ Decline']), 'three answers: ' + buttons.join(' | '));
  await both(page, 'invite-card');

  const answered = page.waitForResponse(r => new URL(r.url()).pathname === '/api/invites/rsvp');
  await page.click('#invite-actions button:has-text("Accept")');
  const res = await answered;
  check(res.status() === 200 && res.request().method() === 'POST', 'the answer is a POST that succeeds');
  await page.waitForSelector('#toast-container :text("Response sent to organizer")', { timeout: 10000 });
  check(true, 'the notice says the response went to the organizer');
  await page.waitForSelector('#invite-card[data-rsvp="accepted"]', { timeout: 10000 });
  check((await page.locator('#invite-answer').textContent()).includes('You accepted this invite'), 'the card redraws as accepted');
  await both(page, 'invite-accepted');
}

async function contacts(page) {
  await page.goto(base + '/contacts', { waitUntil: 'load' });
  await page.waitForSelector('#contacts-view');
  check((await page.locator('#contacts-total').textContent()).trim() === '12 contacts', 'the seeded contacts are counted');

  await page.click('#sidebar button:has-text("Contact")');
  await page.waitForSelector('#contact-modal:not(.hidden)');
  await page.fill('#contact-name', 'Ada Lovelace');
  await page.fill('#contact-email', 'ada@example.org');
  await page.fill('#contact-company', 'Analytical Engines');
  await page.fill('#contact-phone', '+44 20 7946 0000');
  await page.fill('#contact-notes', 'Met at the engine demo.');
  await shot(page, 'contacts-add-modal');
  const created = page.waitForResponse(r => new URL(r.url()).pathname === '/api/contacts/create');
  await page.click('#contact-modal button:has-text("Save")');
  check((await created).status() === 200, 'the contact is created');
  await page.waitForSelector('#contacts-table td:has-text("ada@example.org")');
  check((await page.locator('#contacts-total').textContent()).trim() === '13 contacts', 'the list counts the new contact');

  await page.click('#sidebar button:has-text("+ Create label")');
  await page.waitForSelector('#contact-label-modal:not(.hidden)');
  await page.fill('#contact-label-name', 'Close Friends');
  const labelled = page.waitForResponse(r => new URL(r.url()).pathname === '/api/contacts/labels/create');
  await page.click('#contact-label-modal button:has-text("Create")');
  check((await labelled).status() === 200, 'the label is created');
  await page.waitForSelector('#contacts-sidebar a[data-slug="close-friends"]');

  const row = page.locator('tr.qv-contact-row', { hasText: 'ada@example.org' });
  await row.locator('button[title="Labels"]').click();
  const linked = page.waitForResponse(r => new URL(r.url()).pathname === '/api/contacts/labels/add');
  await row.locator('.qv-menu button', { hasText: 'Close Friends' }).click();
  check((await linked).status() === 200, 'the label is attached');
  await page.waitForSelector('tr.qv-contact-row:has-text("ada@example.org") .qv-contact-chip:has-text("Close Friends")');
  await both(page, 'contacts-list');

  await page.click('#contacts-sidebar a[data-slug="close-friends"]');
  await page.waitForFunction(() => document.getElementById('contacts-total') && document.getElementById('contacts-total').textContent.trim() === '1 contact');
  check(true, 'the sidebar label lists its contacts');
  await shot(page, 'contacts-label-filter');

  await page.goto(base + '/compose', { waitUntil: 'load' });
  await page.fill('#to', 'Sugg');
  await page.waitForSelector('#to-suggestions:not(.hidden) li', { timeout: 5000 });
  const items = await page.locator('#to-suggestions li').allTextContents();
  check(items.length === 10, 'compose suggests ten contacts: ' + items.length);
  check(items[0].includes('suggest00@example.org') && items[9].includes('suggest09@example.org'), 'by name');
  await shot(page, 'compose-contact-suggestions');
}

// How far the element lies outside the window (CSS px, 0 when wholly inside).
function outside(page, locator) {
  return locator.evaluate(el => {
    const r = el.getBoundingClientRect();
    return Math.max(0, -r.left, r.right - window.innerWidth);
  });
}

async function contactsPhone(page) {
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(base + '/contacts', { waitUntil: 'load' });
  await page.waitForSelector('#contacts-view');
  const row = page.locator('tr.qv-contact-row', { hasText: 'ada@example.org' });
  for (const [sel, what] of [['button[title="Labels"]', 'the labels menu'], ['.qv-contact-edit', 'Edit'], ['.qv-contact-delete', 'Delete']]) {
    const b = row.locator(sel);
    check(await b.isVisible(), what + ' is shown');
    const off = await outside(page, b);
    check(off === 0, what + ' lies inside the screen (' + off + ' px outside)');
  }
  const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(wide <= 0, 'the page does not scroll sideways (' + wide + ' px)');
  const scroller = await page.evaluate(() => {
    const t = document.getElementById('contacts-table');
    const box = t && t.parentElement;
    return box ? box.scrollWidth - box.clientWidth : 0;
  });
  check(scroller <= 0, 'the list does not scroll sideways (' + scroller + ' px)');
  await both(page, 'contacts-phone');
  await row.locator('button[title="Labels"]').click();
  const menu = row.locator('.qv-menu');
  await menu.waitFor();
  check(await outside(page, menu) === 0, 'the labels menu opens inside the screen');
  await shot(page, 'contacts-phone-labels');
  await page.keyboard.press('Escape');
  await row.locator('.qv-contact-edit').click();
  await page.waitForSelector('#contact-modal:not(.hidden)');
  check(await page.locator('#contact-email').inputValue() === 'ada@example.org', 'Edit opens the contact');
  await shot(page, 'contacts-phone-edit');
}

async function accept(page) {
  await page.goto(base + process.env.QV_MESSAGE_PATH, { waitUntil: 'load' });
  await page.waitForSelector('#invite-card');
  await page.click('#invite-actions button:has-text("Accept")');
  await page.waitForSelector('#invite-card[data-rsvp="accepted"]', { timeout: 10000 });
  check(true, 'the meeting is accepted');
}

async function cancelled(page) {
  await page.goto(base + process.env.QV_MESSAGE_PATH, { waitUntil: 'load' });
  await page.waitForSelector('#invite-card');
  check((await page.locator('#invite-title').textContent()).trim() === 'Canceled: Budget sync', 'the card is titled as cancelled');
  check(await page.locator('#invite-cancelled').isVisible(), 'the card says the organizer cancelled it');
  const remove = page.locator('#invite-actions button:has-text("Remove from calendar")');
  check(await remove.isVisible(), 'the card offers Remove from calendar');
  await both(page, 'invite-cancelled');

  await page.goto(base + '/calendar', { waitUntil: 'load' });
  const chip = page.locator('.cal-event[data-cancelled="true"]');
  await chip.first().waitFor({ timeout: 10000 });
  check((await chip.first().textContent()).includes('Canceled: Budget sync'), 'the calendar names the meeting cancelled');
  const struck = await chip.first().evaluate(el => getComputedStyle(el.querySelector('.font-medium, .font-semibold')).textDecorationLine);
  check(struck.includes('line-through'), 'and strikes it through');
  await both(page, 'calendar-cancelled');
  await chip.first().click();
  await page.waitForSelector('#cal-event-modal:not(.hidden)');
  check(await page.locator('#cal-event-cancelled').isVisible(), 'its dialog says it was cancelled');
  check((await page.locator('#cal-event-delete').textContent()).trim() === 'Remove from calendar', 'and offers to remove it');
  await shot(page, 'calendar-cancelled-dialog');

  await page.goto(base + process.env.QV_MESSAGE_PATH, { waitUntil: 'load' });
  const removed = page.waitForResponse(r => new URL(r.url()).pathname === '/calendar/delete-event');
  await page.click('#invite-actions button:has-text("Remove from calendar")');
  check((await removed).status() === 200, 'the event is removed');
  await page.waitForSelector('#toast-container :text("Removed from your calendar")', { timeout: 10000 });
  await page.waitForFunction(() => !document.getElementById('invite-remove'));
  check(true, 'the card no longer offers the removal');
  await page.goto(base + '/calendar', { waitUntil: 'load' });
  await page.waitForSelector('#cal-grid');
  await page.waitForTimeout(300);
  check(await page.locator('.cal-event').count() === 0, 'the calendar no longer shows the meeting');
}

runPhases({ 'signin-page': signinPage, signin, invite, contacts, 'contacts-phone': contactsPhone, accept, cancelled }, {
  notLanded,
  clean: 'no console errors, CSP violations or failed requests',
});
