// Every page a person reaches, as phases run by pages_e2e_test.cpp:
//   signin — the sign-in page at 390 and 1280 px (nothing wider than the window, no console
//            error or warning, no question to the desktop mail-server route this server does
//            not serve); then A and B sign in, each in a profile of its own;
//   seed   — A makes a document, a sheet, a note and a contact through the pages' own routes;
//   walk   — A visits every page at 390 and 1280 px, in the light and the dark theme chosen in
//            the settings: the page is as dark as the account, nothing is wider than the window,
//            the titles that shrink on a phone are not cut, and no console error or warning,
//            page error or failed request shows up; a screenshot of each (walk-<page>-<width>-<theme>);
//   counts — the mail sidebar on /settings and /settings/delegates shows the Inbox badge and
//            the Unread and Read counts, the same as the inbox page's;
//   send   — compose sent in a normal tab goes back to the mailbox without asking the browser to
//            close a window no script opened.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const browser = require(path.join(__dirname, '..', 'support', 'browser.cjs'));
const accounts = require(path.join(__dirname, '..', 'support', 'accounts.cjs'));
const { base, check, fail, shot } = browser;
// The pages, the seed data, the themes and the window sizes, shared with the desktop engine's walk.
const walk = require(path.join(__dirname, '..', 'support', 'pages.json'));

const me = process.env.QV_EMAIL;
const mailbox = '/mailbox/' + encodeURIComponent(me);
const widths = walk.viewports.map(v => v.width);

// Console errors and warnings are problems here (browser.watch records errors only).
function openClean(profile) {
  return accounts.openAs(profile, { watch: { consoleErrors: false }, dialogs: true }).then(s => {
    s.page.on('console', m => {
      if (m.type() !== 'error' && m.type() !== 'warning') return;
      if (/^Failed to load resource/.test(m.text())) return;  // the failed response is judged itself
      s.problems.push('console ' + m.type() + ' on ' + new URL(s.page.url()).pathname + ': ' + m.text());
    });
    return s;
  });
}

// Waits until the page has had no request in flight for 300 ms, at most 5 s, and says whether
// it came to rest: the event streams are long by design and not counted, every other request of
// a page ends (a fetch whose body is never read stays open until the page goes).
function tracker(page) {
  const open = new Set();
  const long = u => /^\/api\/(events|files\/relay\/stream)/.test(new URL(u).pathname);
  page.on('request', r => { if (!long(r.url())) open.add(r); });
  for (const ev of ['requestfinished', 'requestfailed']) page.on(ev, r => open.delete(r));
  page.on('framenavigated', f => { if (f === page.mainFrame()) open.clear(); });
  return async () => {
    let quietSince = Date.now();
    const deadline = Date.now() + 5000;
    while (Date.now() < deadline) {
      if (open.size) quietSince = Date.now();
      else if (Date.now() - quietSince >= 300) return true;
      await new Promise(r => setTimeout(r, 50));
    }
    return false;
  };
}

// How far the document reaches past the window, in CSS pixels (0: it fits), and the innermost
// elements past its right edge, for the failure message (support/page_fit.js, shared with the
// desktop engine's walk).
const fit = fs.readFileSync(path.join(__dirname, '..', 'support', 'page_fit.js'), 'utf8');
const overflow = async page => (await page.evaluate(fit)).over;
const sticking = async page => (await page.evaluate(fit)).sticking;

// A title that is cut (ellipsis or clipped) shows less than its text.
const cut = (page, sel) => page.evaluate(sel => {
  const el = document.querySelector(sel);
  if (!el || !el.getClientRects().length) return 'missing';
  return el.scrollWidth > el.clientWidth + 1 ? 'cut: "' + el.textContent.trim() + '" needs ' + el.scrollWidth + ' px of ' + el.clientWidth : '';
}, sel);

// Whether an element lies wholly inside the window (not off its right edge).
const onScreen = (page, sel) => page.evaluate(sel => {
  const el = document.querySelector(sel);
  if (!el) return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.left >= 0 && r.right <= window.innerWidth + 1;
}, sel);

async function signinPhase() {
  const s = await openClean(process.env.QV_PROFILE);
  const askedConfig = [];
  s.page.on('request', r => { if (new URL(r.url()).pathname === '/api/desktop/mail-config') askedConfig.push(r.url()); });
  const fits = [];
  try {
    for (const w of widths) {
      await s.page.setViewportSize({ width: w, height: 844 });
      await s.page.goto(base + '/login', { waitUntil: 'load' });
      await s.page.waitForSelector('#login-form');
      fits.push([w, await overflow(s.page)]);
      await shot(s.page, 'walk-login-' + w + '-light');
    }
  } finally {
    await s.ctx.close();
  }
  // The sessions the later phases need, whatever the sign-in page showed.
  await accounts.signInBoth({ watch: { consoleErrors: false }, dialogs: true });
  for (const [w, over] of fits) check(over <= 0, 'the sign-in page fits ' + w + ' px');
  check(askedConfig.length === 0, 'the sign-in page does not ask for desktop mail-server settings this server does not have');
  check(s.problems.length === 0, 'sign-in page clean' + (s.problems.length ? ': ' + s.problems.join('; ') : ''));
}

async function seedPhase() {
  const s = await openClean(process.env.QV_PROFILE);
  try {
    await s.page.goto(base + '/files', { waitUntil: 'load' });
    for (const { url, body } of walk.seed) {
      const r = await accounts.postJSON(s.page, url, body);
      check(r.status === 200, url + ' answers 200');
    }
    check(s.problems.length === 0, 'seeding clean' + (s.problems.length ? ': ' + s.problems.join('; ') : ''));
  } finally {
    await s.ctx.close();
  }
}

// The pages of the shared table this walk visits, their paths filled in.
async function pageTable(page) {
  await page.goto(base + mailbox + '/inbox', { waitUntil: 'load' });
  const row = await page.waitForSelector('[data-message-id]', { timeout: 20000 });
  const message = await row.getAttribute('data-href');
  const files = await page.evaluate(() => fetch('/api/files/list').then(r => r.json()));
  const sheet = files.files.find(f => f.kind === 'sheet');
  const doc = files.files.find(f => f.kind === 'doc');
  if (!sheet || !doc) fail('the seeded files are listed');
  const vars = { mailbox, message, doc: doc.id, sheet: sheet.id };
  const fill = p => p.replace(/\{(\w+)\}/g, (_, k) => k in vars ? String(vars[k]) : fail('no value for {' + k + '} in ' + p));
  return walk.pages.filter(p => !(p.skip && p.skip.chromium)).map(p => ({ ...p, path: fill(p.path) }));
}

async function walkPhase() {
  const s = await openClean(process.env.QV_PROFILE);
  const settle = tracker(s.page);
  // Every page is looked at before the phase fails, so one run names every fault.
  const faults = [];
  const expect = (ok, what) => { if (ok) console.log('ok - ' + what); else { console.error('not ok - ' + what); faults.push(what); } };
  await browser.conclude(s, async () => {
    const pages = await pageTable(s.page);
    for (const { name: theme, dark, choose } of walk.themes) {
      const saved = await accounts.postJSON(s.page, choose.url, choose.body);
      check(saved.status === 200, 'the account chose the ' + theme + ' theme');
      for (const { width: w, height } of walk.viewports) {
        await s.page.setViewportSize({ width: w, height });
        for (const p of pages) {
          const where = p.name + ' at ' + w + ' px, ' + theme;
          await s.page.goto(base + p.path, { waitUntil: 'load' });
          await s.page.waitForSelector(p.ready, { state: 'attached', timeout: 20000 });
          if (p.engine) await s.page.waitForFunction(() => {
            const f = document.querySelector('iframe');
            return !f || (f.contentDocument && f.contentDocument.querySelector('.cw-root'));
          }, null, { timeout: 20000 });
          expect(await settle(), where + ': every request of the page ends');
          if (!p.themeless)
            expect(await s.page.evaluate(() => document.documentElement.classList.contains('dark')) === dark,
              where + ': ' + theme + ' as the account chose');
          const over = await overflow(s.page);
          // The page as it stood beside its screenshot, to find what sticks out.
          if (over > 0) fs.writeFileSync(path.join(browser.out, 'walk-' + p.name + '-' + w + '-' + theme + '.html'), await s.page.content());
          expect(over <= 0, where + ': nothing wider than the window' + (over > 0 ? ' (' + over + ' px over: ' + await sticking(s.page) + ')' : ''));
          for (const sel of p.uncut || []) {
            const c = await cut(s.page, sel);
            expect(c === '', where + ': ' + sel + ' whole' + (c ? ' (' + c + ')' : ''));
          }
          for (const sel of p.visible || []) expect(await onScreen(s.page, sel), where + ': ' + sel + ' inside the window');
          await shot(s.page, 'walk-' + p.name + '-' + w + '-' + theme);
        }
      }
    }
    // The console's problems are named here too, beside the faults of the pages.
    const all = faults.concat(s.problems.splice(0));
    check(all.length === 0, 'every page fits, in the theme chosen, with a clean console' + (all.length ? ': ' + all.join('; ') : ''));
  }, { clean: 'no console error or warning, page error or failed request on any page', failureShot: 'failure-walk' });
}

// The sidebar's inbox badge and Unread/Read counts as shown on the current page.
const sidebarCounts = page => page.evaluate(() => {
  const shown = id => { const e = document.getElementById(id); return e && !e.hidden ? Number(e.textContent) : 0; };
  const inbox = [...document.querySelectorAll('#label-tree-nav a')].find(a => /\/inbox$/.test(a.getAttribute('href') || ''));
  const badge = inbox && inbox.querySelector('span.font-semibold');
  return { unread: shown('shortcut-unread-count'), read: shown('shortcut-read-count'), inbox: badge ? Number(badge.textContent) : 0 };
});

async function countsPhase() {
  const s = await openClean(process.env.QV_PROFILE);
  await browser.conclude(s, async () => {
    // One of the three messages read, so both counts show.
    await s.page.goto(base + mailbox + '/inbox', { waitUntil: 'load' });
    const id = await s.page.locator('[data-message-id]').first().getAttribute('data-message-id');
    const marked = await s.page.evaluate(id => fetch('/api/messages/read?id=' + id + '&read=true', { method: 'POST' }).then(r => r.status), id);
    check(marked === 200, 'a message marked read');
    await s.page.reload({ waitUntil: 'load' });
    await s.page.waitForSelector('[data-message-id]');
    const want = await sidebarCounts(s.page);
    const totals = await s.page.evaluate(() => fetch('/api/labels/counts').then(r => r.json()));
    check(want.unread === totals.total_unread && want.read === totals.total_read && want.unread > 0 && want.read > 0,
      'the inbox page shows ' + JSON.stringify(want) + ' with the totals ' + JSON.stringify(totals));
    for (const p of ['/settings', '/settings/delegates']) {
      await s.page.goto(base + p, { waitUntil: 'load' });
      await s.page.waitForSelector('#label-tree-nav');
      const got = await sidebarCounts(s.page);
      check(JSON.stringify(got) === JSON.stringify(want), p + ' shows the inbox badge and the Unread/Read counts ' + JSON.stringify(got));
      await shot(s.page, 'counts' + p.replace(/\//g, '-'));
    }
  }, { clean: 'counts pages clean', failureShot: 'failure-counts' });
}

async function sendPhase() {
  const s = await openClean(process.env.QV_PROFILE);
  await browser.conclude(s, async () => {
    await s.page.goto(base + mailbox + '/inbox', { waitUntil: 'load' });
    await s.page.goto(base + '/compose', { waitUntil: 'load' });
    await s.page.fill('#to', me);
    await s.page.fill('#subject', 'Sent from a tab');
    await s.page.click('#editor');
    await s.page.keyboard.type('Hello from the walk.');
    const sent = s.page.waitForResponse(r => new URL(r.url()).pathname === '/api/compose');
    await s.page.click('#send-btn');
    check((await sent).status() === 200, 'compose sends');
    await s.page.waitForURL(u => new URL(u).pathname.startsWith('/mailbox/'), { timeout: 10000 });
    check(true, 'after Send a normal tab goes back to the mailbox');
  }, { clean: 'no console error or warning around Send', failureShot: 'failure-send' });
}

browser.runOwnPhases({ signin: signinPhase, seed: seedPhase, walk: walkPhase, counts: countsPhase, send: sendPhase });
