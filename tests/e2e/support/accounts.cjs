// Two accounts, each in a browser profile of its own: A (QV_PROFILE, QV_EMAIL, QV_PASSWORD) and B
// (the same names ending in _B), for the scripts where what one person does another must see.
'use strict';
const browser = require('./browser.cjs');

const A = { profile: process.env.QV_PROFILE, email: process.env.QV_EMAIL, password: process.env.QV_PASSWORD };
const B = { profile: process.env.QV_PROFILE_B, email: process.env.QV_EMAIL_B, password: process.env.QV_PASSWORD_B };

// A browser on the profile with its first page watched. Options: `watch`, browser.watch's
// options; `initScript`, run in every document before the page's own scripts; `dialogs`, an
// opened dialog is a problem (and is dismissed); `popups`, pages the context opens are watched too.
async function openAs(profile, { watch = {}, initScript, dialogs = false, popups = false } = {}) {
  const saved = process.env.QV_PROFILE;
  process.env.QV_PROFILE = profile;
  const ctx = await browser.launch();
  process.env.QV_PROFILE = saved;
  const problems = [];
  const page = ctx.pages()[0] || await ctx.newPage();
  await browser.watch(page, problems, watch);
  if (popups) ctx.on('page', p => browser.watch(p, problems, watch));
  if (initScript) await page.addInitScript(initScript);
  if (dialogs) page.on('dialog', d => { problems.push('dialog opened: ' + d.message()); d.dismiss().catch(() => {}); });
  return { ctx, page, problems };
}

async function signInAs(page, email, password) {
  await page.goto(browser.base + '/login', { waitUntil: 'load' });
  await page.fill('#email', email);
  await page.fill('#password', password);
  await Promise.all([page.waitForURL(/\/mailbox\//, { timeout: 20000 }), page.click('#login-submit')]);
}

// A and B each sign in once in their own profile; the sessions stay for the next phases.
async function signInBoth(openOptions) {
  for (const who of [A, B]) {
    const s = await openAs(who.profile, openOptions);
    try {
      await signInAs(s.page, who.email, who.password);
      browser.check(s.problems.length === 0, 'signed in ' + who.email + (s.problems.length ? ': ' + s.problems.join('; ') : ''));
    } finally {
      await s.ctx.close();
    }
  }
}

async function setDark(page, on) {
  await page.evaluate(on => document.documentElement.classList.toggle('dark', on), on);
}

// A JSON POST from the page (its session cookie and origin): the status and the parsed answer.
async function postJSON(page, url, body) {
  return page.evaluate(async ({ url, body }) => {
    const r = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    return { status: r.status, body: await r.json() };
  }, { url, body });
}

// Runs body with A's and B's sessions open, then closes both: when body failed, a screenshot of
// each page (`failureShot` + "-a" and "-b"); when it passed, the check that neither page reported
// a problem, under the text `clean`.
async function concludeBoth(a, b, { failureShot, clean = 'both pages clean' }, body) {
  let ok = false;
  try {
    await body();
    ok = true;
  } finally {
    if (!ok) {
      try { await browser.shot(a.page, failureShot + '-a'); } catch (_) {}
      try { await browser.shot(b.page, failureShot + '-b'); } catch (_) {}
    }
    const problems = a.problems.map(p => 'A: ' + p).concat(b.problems.map(p => 'B: ' + p));
    await a.ctx.close();
    await b.ctx.close();
    if (ok) browser.check(problems.length === 0, clean + (problems.length ? ': ' + problems.join('; ') : ''));
  }
}

module.exports = { A, B, openAs, signInAs, signInBoth, setDark, postJSON, concludeBoth };
