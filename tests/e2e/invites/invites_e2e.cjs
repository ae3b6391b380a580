// Browser checks of the invitation card and the address book, in phases run by
// invites_e2e_test.cpp:
//   signin   — sign in (the profile keeps the cookie for the later phases);
//   invite   — the card shows the meeting in the display zone with its three answers; Accept
//              says the response went to the organizer and the card redraws as accepted;
//   contacts — a contact and a label are added from the sidebar, the label attached with the
//              row's "+" menu; compose suggests at most ten contacts by name.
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
  await page.waitForFunction(() => document.getElementById('contacts-total') && document.getElementById('contacts-total').textContent.trim() === '1 contacts');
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

runPhases({ signin, invite, contacts }, {
  notLanded,
  clean: 'no console errors, CSP violations or failed requests',
});
