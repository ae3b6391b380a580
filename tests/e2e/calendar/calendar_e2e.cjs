// Browser checks of the calendar page with two accounts, in phases run by calendar_e2e_test.cpp:
//   signin   — A and B sign in, each in a profile of its own (kept for the next phase);
//   calendar — A creates "Work" and shares it with B with the right to add; B's open page shows
//              A's new event live; B adds one; without the right B is refused; A edits an event
//              in place; the three views, light and dark, are photographed;
//   first-event — A, with no calendar yet, presses "Add Event": the new calendar is asked for
//              first, and after Create the event dialog follows with it chosen; the event saved
//              there shows in the month.
// Fails on console errors, page errors, CSP violations and failed requests other than the ones
// asked for on purpose and routes of areas not built yet.
'use strict';
const path = require('node:path');
const browser = require(path.join(__dirname, '..', 'support', 'browser.cjs'));
const accounts = require(path.join(__dirname, '..', 'support', 'accounts.cjs'));
const { base, check, shot } = browser;

const notLanded = [/^\/api\/desktop\/mail-config$/, /^\/static\/sounds\//, /^\/api\/sync\//,
  /^\/api\/compose\/scheduled/, /^\/api\/chat\//, /^\/api\/contacts\//, /^\/api\/saved-searches$/];

// In the desktop application a native bridge hands the server's live events to the page;
// headless, this stand-in opens the event stream and hands its events over the same way.
function installBridge() {
  window.qvDesktopInitSSE = function (handler) {
    const stream = new EventSource('/api/events');
    window.__qvBridgeOpen = new Promise(resolve => stream.addEventListener('connected', () => resolve(true), { once: true }));
    stream.addEventListener('calendar_event_changed', e => {
      let data = {};
      try { data = JSON.parse(e.data); } catch (_) {}
      handler('calendar_event_changed', data);
    });
  };
}

const openAs = profile => accounts.openAs(profile, { watch: { notLanded, expected: new Map([['/calendar/create-event', 403], ['/calendar/delete', 405], ['/calendar/create', 409]]) }, initScript: installBridge });

const { signInAs } = accounts;

function today(h, m) {
  const d = new Date();
  const pad = n => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + 'T' + pad(h) + ':' + pad(m || 0);
}

async function openCalendar(page) {
  await page.goto(base + '/calendar', { waitUntil: 'load' });
  await page.evaluate(() => { localStorage.setItem('qvCalView', 'month'); document.documentElement.classList.remove('dark'); });
  await page.goto(base + '/calendar', { waitUntil: 'load' });
  await page.waitForSelector('#cal-grid .cal-day');
  // The live stream must be open before anything is announced.
  await page.waitForFunction(() => window.__qvBridgeOpen, null, { timeout: 10000 });
  await page.evaluate(() => window.__qvBridgeOpen);
}

async function addEvent(page, title, start, end) {
  await page.click('aside button:has-text("Add Event")');
  await page.waitForSelector('#cal-event-modal:not(.hidden)');
  await page.fill('#cal-event-title', title);
  await page.selectOption('#cal-event-calendar', { label: await page.locator('#cal-event-calendar option', { hasText: 'Work' }).first().textContent() });
  await page.fill('#cal-event-start', start);
  await page.fill('#cal-event-end', end);
  await page.click('#cal-event-save');
}

const signinPhase = () => accounts.signInBoth({ watch: { notLanded, expected: new Map([['/calendar/create-event', 403], ['/calendar/delete', 405], ['/calendar/create', 409]]) }, initScript: installBridge });

async function calendarPhase() {
  const a = await openAs(process.env.QV_PROFILE);
  const b = await openAs(process.env.QV_PROFILE_B);
  try {
    const A = a.page, B = b.page;
    await openCalendar(A);
    check((await A.locator('.cal-view-btn[aria-pressed=true]').textContent()).trim() === 'Month', 'the month view is shown');
    check(await A.locator('#cal-sidebar-list').getByText('Personal').isVisible(), 'the sidebar lists the calendars');
    check(await A.locator('.cal-event', { hasText: 'Design review' }).first().isVisible(), 'seeded events show in the month');

    // A creates Work, then a second Work is refused.
    await A.click('aside button:has-text("+ Create calendar")');
    await A.waitForSelector('#cal-calendar-modal:not(.hidden)');
    check(await A.locator('#cal-calendar-swatches .cal-swatch').count() === 8, 'eight colour swatches');
    check(await A.locator('#cal-calendar-swatches .cal-swatch[aria-pressed=true]').getAttribute('data-color') === '#03a9f4', 'the first is preselected');
    await A.fill('#cal-calendar-name', 'Work');
    await A.locator('#cal-calendar-swatches .cal-swatch').nth(4).click();
    await A.click('#cal-calendar-form button[type=submit]');
    await A.waitForSelector('#cal-sidebar-list .cal-sidebar-item:has-text("Work")');
    const dup = await A.evaluate(() => fetch('/calendar/create', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'Work' }) })
      .then(async r => [r.status, (await r.json()).error]));
    check(dup[0] === 409 && dup[1] === 'You already have a calendar named "Work"', 'a second Work answers 409: ' + dup);
    const del = await A.evaluate(() => fetch('/calendar/delete?id=1').then(r => [r.status, r.headers.get('Allow')]));
    check(del[0] === 405 && del[1] === 'POST', 'GET /calendar/delete answers 405');

    // Share it with B, who may add.
    const work = A.locator('#cal-sidebar-list .cal-sidebar-item', { hasText: 'Work' });
    await work.hover();
    await work.locator('button[title=Share]').click();
    await A.waitForSelector('#cal-share-modal:not(.hidden)');
    await A.waitForFunction(() => document.querySelectorAll('#cal-share-user option').length > 0);
    await A.selectOption('#cal-share-user', process.env.QV_EMAIL_B);
    check(await A.locator('#cal-share-read').isChecked(), 'read is preselected');
    await A.check('#cal-share-create');
    await A.click('#cal-share-add');
    await A.waitForSelector('#cal-share-list .cal-share-row');
    check((await A.locator('#cal-share-list .cal-share-row').textContent()).includes(process.env.QV_EMAIL_B), 'the share is listed');
    await shot(A, 'calendar-share-dialog');
    await A.click('#cal-share-modal .cal-close');

    // B's open page sees A's new event within about a second, without a reload.
    await openCalendar(B);
    check(await B.locator('#cal-sidebar-list').getByText('Work').isVisible(), 'B lists the shared Work');
    await addEvent(A, 'Roadmap sync', today(10), today(11));
    const shownAt = Date.now();
    await B.waitForSelector('.cal-event:has-text("Roadmap sync")', { timeout: 1500 });
    check(true, 'B saw A\'s event live after ' + (Date.now() - shownAt) + ' ms');

    // B adds one; A sees it live (in the week view, which shows every timed event of a day).
    await A.click('.cal-view-btn[data-cal-view=week]');
    await A.waitForSelector('.cal-event:has-text("Roadmap sync")');
    await addEvent(B, "Bob's slot", today(14), today(15));
    await B.waitForSelector('#cal-event-modal.hidden', { state: 'attached' });
    await A.waitForSelector('.cal-event:has-text("Bob\'s slot")', { timeout: 1500 });
    check(true, 'A saw B\'s event live');

    // Without the right to add, B is refused.
    await work.hover();
    await work.locator('button[title=Share]').click();
    await A.waitForSelector('#cal-share-list .cal-share-row');
    await A.selectOption('#cal-share-user', process.env.QV_EMAIL_B);
    await A.uncheck('#cal-share-create');
    await A.click('#cal-share-add');
    await A.waitForFunction(() => /R\s*C/.test(document.querySelector('#cal-share-list .cal-share-row').textContent));
    await A.click('#cal-share-modal .cal-close');
    await addEvent(B, 'Not allowed', today(16), today(17));
    await B.waitForFunction(() => document.getElementById('cal-event-error').textContent === 'Not authorized');
    check(true, 'B is refused with "Not authorized"');
    await B.click('#cal-event-modal .cal-close');

    // A edits it: the same event changes in place.
    await A.locator('.cal-event', { hasText: 'Roadmap sync' }).first().click();
    await A.waitForSelector('#cal-event-modal:not(.hidden)');
    check((await A.locator('#cal-event-heading').textContent()) === 'Edit event', 'an event opens for editing');
    check((await A.locator('#cal-event-title').inputValue()) === 'Roadmap sync', 'the dialog holds the event');
    await A.fill('#cal-event-title', 'Roadmap sync (moved)');
    await A.fill('#cal-event-start', today(11));
    await A.fill('#cal-event-end', today(12));
    await A.click('#cal-event-save');
    await B.waitForSelector('.cal-event:has-text("Roadmap sync (moved)")', { timeout: 1500 });
    check(await B.locator('.cal-event', { hasText: /Roadmap sync(?! \(moved\))/ }).count() === 0, 'the old title is gone on B\'s page');

    // The views, light and dark.
    for (const dark of [false, true]) {
      await A.evaluate(d => document.documentElement.classList.toggle('dark', d), dark);
      for (const view of ['month', 'week', 'day']) {
        await A.click('.cal-view-btn[data-cal-view=' + view + ']');
        await A.waitForTimeout(300);
        if (view !== 'month') check(await A.locator('.cal-event', { hasText: 'Roadmap sync (moved)' }).count() === 1, view + ' view shows the edited event once');
        await shot(A, 'calendar-' + view + (dark ? '-dark' : ''));
      }
    }
    await A.click('.cal-view-btn[data-cal-view=month]');
    await A.evaluate(() => document.documentElement.classList.remove('dark'));
    await A.locator('.cal-event', { hasText: 'Roadmap sync (moved)' }).first().click();
    await shot(A, 'calendar-event-dialog');
    await A.click('#cal-event-modal .cal-close');
    check(a.problems.length === 0 && b.problems.length === 0,
      'no console errors or failed requests: ' + a.problems.concat(b.problems).join('; '));
  } catch (e) {
    try { await shot(a.page, 'failure-calendar-a'); await shot(b.page, 'failure-calendar-b'); } catch (_) {}
    throw e;
  } finally {
    await a.ctx.close();
    await b.ctx.close();
  }
}

async function firstEventPhase() {
  const a = await openAs(process.env.QV_PROFILE);
  try {
    const A = a.page;
    await openCalendar(A);
    check(await A.locator('#cal-sidebar-list .cal-cal-row, #cal-sidebar-list input[type=checkbox]').count() === 0, 'no calendar yet');
    await A.click('aside button:has-text("Add Event")');
    await A.waitForSelector('#cal-calendar-modal:not(.hidden)');
    check(await A.locator('#cal-calendar-hint').isVisible(), 'the new-calendar dialog says the event comes next');
    await shot(A, 'calendar-first-calendar');
    await A.fill('#cal-calendar-name', 'Home');
    await A.click('#cal-calendar-form button[type=submit]');
    await A.waitForSelector('#cal-event-modal:not(.hidden)', { timeout: 10000 });
    check(await A.locator('#cal-calendar-modal').evaluate(m => m.classList.contains('hidden')), 'the calendar dialog has closed');
    const chosen = await A.locator('#cal-event-calendar option:checked').textContent();
    check(chosen.trim() === 'Home', 'the event dialog follows with the new calendar chosen: ' + chosen);
    await A.fill('#cal-event-title', 'Dinner with Ann');
    await A.fill('#cal-event-start', today(19, 0));
    await A.fill('#cal-event-end', today(21, 0));
    await shot(A, 'calendar-first-event');
    await A.click('#cal-event-save');
    await A.locator('.cal-event', { hasText: 'Dinner with Ann' }).first().waitFor({ timeout: 10000 });
    check(true, 'the first event shows in the month');
    await shot(A, 'calendar-first-event-saved');
    check(a.problems.length === 0, 'no console errors or failed requests: ' + a.problems.join('; '));
  } catch (e) {
    try { await shot(a.page, 'failure-first-event'); } catch (_) {}
    throw e;
  } finally {
    await a.ctx.close();
  }
}

browser.runOwnPhases({ signin: signinPhase, calendar: calendarPhase, 'first-event': firstEventPhase });
