// Browser checks of the shell: sign in, the settings page inside the shell, tab switching
// without a page load, a saved setting that survives a reload, badges. Fails on console
// errors, page errors and failed requests other than routes of areas not built yet.
'use strict';
const path = require('node:path');
const fs = require('node:fs');
const { chromium } = require(path.join(process.env.QV_WEB_DIR, 'node_modules', 'playwright-core'));

const base = 'http://127.0.0.1:' + process.env.QV_PORT;
const out = process.env.QV_OUT;
// Routes the shell calls whose areas have not landed yet answer 404.
const notLanded = [/^\/api\/desktop\/mail-config$/, /^\/static\/sounds\//, /^\/api\/counts$/, /^\/api\/sync\//, /^\/api\/labels/, /^\/api\/sidebar\//, /^\/api\/compose\/scheduled/];

function fail(msg) { console.error('FAIL: ' + msg); process.exitCode = 1; throw new Error(msg); }
function check(cond, msg) { if (!cond) fail(msg); else console.log('ok - ' + msg); }

function firstPaint(page) {
  return page.evaluate(() => {
    const p = performance.getEntriesByName('first-contentful-paint')[0] || performance.getEntriesByType('paint')[0];
    return p ? Math.round(p.startTime) : -1;
  });
}

(async () => {
  fs.mkdirSync(process.env.QV_PROFILE, { recursive: true });
  const ctx = await chromium.launchPersistentContext(process.env.QV_PROFILE, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    extraHTTPHeaders: { 'X-Core-Token': process.env.QV_TOKEN },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
  });
  const problems = [];
  const page = ctx.pages()[0] || await ctx.newPage();
  page.on('pageerror', e => problems.push('page error: ' + e.message));
  page.on('console', m => {
    if (m.type() !== 'error') return;
    if (/^Failed to load resource/.test(m.text())) return;  // judged by the response below
    problems.push('console error: ' + m.text());
  });
  page.on('response', r => {
    const u = new URL(r.url());
    if (r.status() >= 400 && !notLanded.some(re => re.test(u.pathname))) problems.push(r.status() + ' ' + u.pathname);
  });

  try {
    await page.goto(base + '/login?next=%2Fsettings', { waitUntil: 'load' });
    await page.screenshot({ path: path.join(out, 'login.png') });
    await page.fill('#email', process.env.QV_EMAIL);
    await page.fill('#password', process.env.QV_PASSWORD);
    await Promise.all([page.waitForURL(base + '/settings', { timeout: 20000 }), page.click('#login-submit')]);
    await page.waitForSelector('#settings-page');
    check(await page.locator('#main-content h1').textContent() === 'Settings', 'settings page inside the shell');
    check(await page.locator('#sidebar').isVisible(), 'mail sidebar shown at the mail scope');
    console.log('first paint of /settings after sign-in: ' + await firstPaint(page) + ' ms');
    await page.screenshot({ path: path.join(out, 'shell-settings.png') });

    // Tabs switch in place.
    await page.evaluate(() => { window.__qvSamePage = true; });
    await page.click('[data-settings-tab="api-keys"]');
    await page.waitForSelector('#api-keys:not(.hidden)');
    check(await page.evaluate(() => window.__qvSamePage === true), 'tab switch without a page load');
    await page.click('[data-settings-tab="general"]');

    // Dark mode is on by default; turn it off and see it kept after a reload.
    check(await page.evaluate(() => document.documentElement.classList.contains('dark')), 'dark mode on by default');
    const saved = page.waitForResponse(r => r.url().endsWith('/api/settings') && r.request().method() === 'POST');
    await page.click('#settings-dark-mode');
    check((await saved).status() === 200, 'dark mode change saved');
    await page.reload({ waitUntil: 'load' });
    console.log('first paint of /settings on reload: ' + await firstPaint(page) + ' ms');
    check(!(await page.evaluate(() => document.documentElement.classList.contains('dark'))), 'light mode after reload');
    check(!(await page.isChecked('#settings-dark-mode')), 'switch shows the stored value');
    const stored = await page.evaluate(() => fetch('/api/settings').then(r => r.json()));
    check(stored.dark_mode === false, 'the account stores dark_mode false');

    // A setting of another scope, through its own page.
    await page.goto(base + '/settings/chat', { waitUntil: 'load' });
    check(await page.locator('#settings-back').textContent() === '← Back to Chat', 'chat scope links back to chat');
    const sound = page.waitForResponse(r => r.url().endsWith('/api/settings') && r.request().method() === 'POST');
    await page.selectOption('#settings-chat-sound', 'chime');
    check((await sound).status() === 200, 'chat sound saved');
    const after = await page.evaluate(() => fetch('/api/settings').then(r => r.json()));
    check(after.chat_sound === 'chime', 'the account stores chat_sound chime');

    // Badges.
    await page.goto(base + '/settings', { waitUntil: 'load' });
    await page.evaluate(() => qvSetBadge('chat', 100));
    check(await page.locator('#tab-bar [data-badge="chat"]').textContent() === '99+', 'a badge of 100 shows 99+');
    await page.evaluate(() => qvSSEHandle('new_message', { id: 1, isRead: false, labels: [{ slug: 'inbox' }] }));
    check(await page.locator('#tab-bar [data-badge="mail"]').textContent() === '1', 'new_message raises the mail badge');
    await page.screenshot({ path: path.join(out, 'shell-settings-light.png') });

    check(problems.length === 0, 'no console errors or failed requests' + (problems.length ? ': ' + problems.join('; ') : ''));
  } catch (e) {
    console.error(e && e.stack || e);
    try { await page.screenshot({ path: path.join(out, 'failure.png') }); } catch (_) {}
    process.exitCode = 1;
  } finally {
    await ctx.close();
  }
})();
