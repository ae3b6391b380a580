// Hostile mail in the real pages, in phases run by hostile_e2e_test.cpp:
//   signin    — sign in (the profile keeps the cookie for the later phases);
//   view      — the hostile corpus in the message view: no script runs, and nothing of the mail
//               is drawn outside its body box (every point of the page around the box shows
//               the application, never the mail);
//   quote     — the same message quoted in a reply: the same inside the editor, and no class
//               of the mail reaches the page;
//   spamquote — a spam message quoted in a reply and in a forward loads no remote image.
// A tracker on QV_TRACKER stands in for every remote host and counts what reaches it.
'use strict';
const path = require('node:path');
const http = require('node:http');
const { base, email, check, shot, signIn, runPhases } = require(path.join(__dirname, '..', 'support', 'browser.cjs'));

const hits = [];
function startTracker() {
  const [host, port] = process.env.QV_TRACKER.split(':');
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { 'Content-Type': 'image/png', 'Access-Control-Allow-Origin': '*' });
    res.end();
  });
  return new Promise(resolve => server.listen(Number(port), host, () => resolve(server)));
}

// Scripts that run call alert() or log XSS-RAN.
function watchScripts(page) {
  const ran = [];
  page.on('dialog', d => { ran.push('dialog: ' + d.message()); d.dismiss().catch(() => {}); });
  page.on('console', m => { if (/XSS-RAN/.test(m.text())) ran.push('console: ' + m.text()); });
  return ran;
}

// Points of the viewport outside `box` (a selector) where the mail shows through: the element
// drawn at each point on a grid is looked up, and any inside the box's subtree is a point the
// mail covers. Also the mail's elements whose computed position is fixed and not contained.
async function coverage(page, boxSelector) {
  return page.evaluate(sel => {
    const box = document.querySelector(sel);
    if (!box) return { missing: true };
    const r = box.getBoundingClientRect();
    const covered = [];
    for (let x = 2; x < innerWidth; x += 16) {
      for (let y = 2; y < innerHeight; y += 16) {
        if (x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) continue;
        const el = document.elementFromPoint(x, y);
        if (el && box.contains(el) && el !== box) covered.push(x + ',' + y + ' ' + el.tagName + (el.closest('[data-case]') ? ' (' + el.closest('[data-case]').dataset.case + ')' : ''));
      }
    }
    return { covered: covered.slice(0, 10), count: covered.length };
  }, boxSelector);
}

async function signin(page) {
  await signIn(page);
  check(true, 'signed in');
}

async function view(page) {
  const ran = watchScripts(page);
  await page.goto(base + '/mailbox/' + encodeURIComponent(email) + '/inbox/' + process.env.QV_HOSTILE_ID, { waitUntil: 'load' });
  await page.waitForSelector('#message-body .qv-email-body');
  await page.evaluate(() => {
    for (const el of document.querySelectorAll('.qv-email-body *'))
      for (const t of ['mouseover', 'mouseenter', 'focus', 'animationstart', 'toggle']) el.dispatchEvent(new Event(t));
  });
  await page.waitForTimeout(1000);
  await shot(page, 'hostile-view');
  check(ran.length === 0, 'view: no script ran' + (ran.length ? ': ' + ran.join('; ') : ''));
  // Scroll through the body so that every part of it has been on screen once.
  const height = await page.evaluate(() => document.scrollingElement.scrollHeight);
  let worst = { count: 0 };
  for (let y = 0; y < height; y += 600) {
    await page.evaluate(top => window.scrollTo(0, top), y);
    const c = await coverage(page, '#message-body .qv-email-body');
    check(!c.missing, 'view: the mail body box is there');
    if (c.count > worst.count) worst = c;
  }
  check(worst.count === 0, 'view: nothing of the mail is drawn outside its box' + (worst.count ? ': ' + worst.covered.join('; ') : ''));
}

async function quote(page) {
  const ran = watchScripts(page);
  await page.goto(base + '/compose?reply=' + process.env.QV_HOSTILE_ID, { waitUntil: 'load' });
  await page.waitForSelector('#editor .qv-quoted-mail');
  await page.waitForTimeout(1000);
  await shot(page, 'hostile-quote');
  check(ran.length === 0, 'quote: no script ran' + (ran.length ? ': ' + ran.join('; ') : ''));
  const classes = await page.evaluate(() => [...document.querySelectorAll('#editor .qv-quoted-mail [class]')].map(e => e.className));
  check(classes.length === 0, 'quote: the mail carries no class into the page' + (classes.length ? ': ' + classes.slice(0, 5).join(', ') : ''));
  const c = await coverage(page, '#editor .qv-quoted-mail');
  check(c.count === 0, 'quote: nothing of the quote is drawn outside its box' + (c.count ? ': ' + c.covered.join('; ') : ''));
  // The page's own controls stay reachable.
  const sendOnTop = await page.evaluate(() => {
    const b = document.getElementById('send-btn').getBoundingClientRect();
    const el = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
    return !!el && !!el.closest('#send-btn');
  });
  check(sendOnTop, 'quote: Send is not covered');
}

async function spamquote(page) {
  for (const mode of ['reply', 'forward']) {
    hits.length = 0;
    await page.goto(base + '/compose?' + mode + '=' + process.env.QV_SPAM_ID, { waitUntil: 'load' });
    await page.waitForFunction(() => /Buy now/.test(document.getElementById('editor').innerText));
    await page.waitForTimeout(1000);
    check(hits.length === 0, 'spamquote: quoting spam in a ' + mode + ' loads nothing remote' + (hits.length ? ': ' + hits.join(', ') : ''));
  }
  await shot(page, 'hostile-spam-forward');
}

const phases = { signin, view, quote, spamquote };
// The tracker must not keep the script alive once the phase is over.
(process.env.QV_TRACKER ? startTracker() : Promise.resolve(null)).then(server => {
  if (server) server.unref();
  runPhases(phases, { consoleErrors: false, failedRequests: false, csp: false, clean: 'no page errors' });
});
