// What every browser script shares: Chromium on a profile of its own, the collector of console
// errors, CSP violations and failed requests, sign-in, screenshots and the pass/fail ending.
'use strict';
const path = require('node:path');
const fs = require('node:fs');
const { chromium } = require(path.join(process.env.QV_WEB_DIR, 'node_modules', 'playwright-core'));

const base = 'http://127.0.0.1:' + process.env.QV_PORT;
const out = process.env.QV_OUT;
const email = process.env.QV_EMAIL;

function fail(msg) { console.error('FAIL: ' + msg); process.exitCode = 1; throw new Error(msg); }
function check(cond, msg) { if (!cond) fail(msg); else console.log('ok - ' + msg); }
async function shot(page, name, options) { await page.screenshot({ path: path.join(out, name + '.png'), ...options }); }

// A persistent context; the core's token goes with every request when the script has one.
async function launch() {
  fs.mkdirSync(process.env.QV_PROFILE, { recursive: true });
  if (out) fs.mkdirSync(out, { recursive: true });
  const options = {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
  };
  if (process.env.QV_TOKEN) options.extraHTTPHeaders = { 'X-Core-Token': process.env.QV_TOKEN };
  return chromium.launchPersistentContext(process.env.QV_PROFILE, options);
}

// Records into `problems` page errors always; console errors and failed requests unless turned
// off (routes in `notLanded` belong to areas not built yet; `expected` maps a path to a status, or
// a list of them, that a check asks for on purpose); CSP violations unless turned off.
async function watch(page, problems, { notLanded = [], expected = new Map(), consoleErrors = true, failedRequests = true, csp = true } = {}) {
  const landed = p => !notLanded.some(re => re.test(p));
  page.on('pageerror', e => problems.push('page error: ' + e.message));
  page.on('console', m => {
    if (!consoleErrors) {
      if (csp && /^CSP violation/.test(m.text())) problems.push(m.text());
      return;
    }
    if (m.type() !== 'error') return;
    if (/^Failed to load resource/.test(m.text())) return;  // judged by the response below
    // htmx reports error statuses itself; those of routes not built yet are expected.
    const hx = /^Response Status Error Code \d+ from (\S+)/.exec(m.text());
    if (hx && !landed(new URL(hx[1], base).pathname)) return;
    problems.push('console error: ' + m.text());
  });
  if (failedRequests) {
    page.on('response', r => {
      const u = new URL(r.url());
      const asked = [].concat(expected.get(decodeURIComponent(u.pathname)));
      if (r.status() >= 400 && landed(u.pathname) && !asked.includes(r.status()))
        problems.push(r.status() + ' ' + u.pathname);
    });
  }
  if (csp) {
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', e => console.error('CSP violation: ' + e.violatedDirective + ' ' + e.blockedURI));
    });
  }
}

// A launched context with its first page watched.
async function open(watchOptions) {
  const ctx = await launch();
  const problems = [];
  const page = ctx.pages()[0] || await ctx.newPage();
  await watch(page, problems, watchOptions);
  return { ctx, page, problems };
}

// Signs in through the form; `next` is where the sign-in page sends the user (the mailbox by default).
async function signIn(page, { next, shotAs } = {}) {
  await page.goto(base + '/login' + (next ? '?next=' + encodeURIComponent(next) : ''), { waitUntil: 'load' });
  if (shotAs) await shot(page, shotAs);
  await page.fill('#email', email);
  await page.fill('#password', process.env.QV_PASSWORD);
  await Promise.all([page.waitForURL(next ? base + next : /\/mailbox\//, { timeout: 20000 }), page.click('#login-submit')]);
}

// Runs `body`, then requires no recorded problems (`clean` names that check); on any failure
// leaves a screenshot named `failureShot` and a failing exit code.
async function conclude({ ctx, page, problems }, body, { clean, failureShot, shotOptions }) {
  try {
    await body();
    check(problems.length === 0, clean + (problems.length ? ': ' + problems.join('; ') : ''));
  } catch (e) {
    console.error(e && e.stack || e);
    try { await shot(page, failureShot, shotOptions); } catch (_) {}
    process.exitCode = 1;
  } finally {
    await ctx.close();
  }
}

// The phase named by QV_PHASE, one of `phases` (name -> async function of the page).
function runPhases(phases, { clean, shotOptions, ...watchOptions }) {
  const phase = process.env.QV_PHASE;
  (async () => {
    const session = await open(watchOptions);
    await conclude(session, async () => {
      if (!Object.hasOwn(phases, phase)) fail('unknown phase ' + phase);
      await phases[phase](session.page);
    }, { clean, failureShot: 'failure-' + phase, shotOptions });
  })();
}

// The phase named by QV_PHASE, one of `phases` (name -> async function), for scripts whose phases
// open their own pages (two accounts, several profiles); a failure is printed and fails the run.
function runOwnPhases(phases) {
  (async () => {
    try {
      const phase = process.env.QV_PHASE;
      if (!Object.hasOwn(phases, phase)) fail('unknown phase ' + phase);
      await phases[phase]();
    } catch (e) {
      console.error(e && e.stack || e);
      process.exitCode = 1;
    }
  })();
}

module.exports = { base, out, email, fail, check, shot, launch, watch, open, signIn, conclude, runPhases, runOwnPhases };
