// Browser checks of the shell: sign in, the settings page inside the shell, tab switching
// without a page load, a saved setting that survives a reload, badges. Fails on console
// errors, page errors and failed requests other than routes of areas not built yet.
'use strict';
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { base, check, shot, open, signIn, conclude } = require(path.join(__dirname, '..', 'support', 'browser.cjs'));

// Routes the shell calls whose areas have not landed yet answer 404.
const notLanded = [/^\/api\/desktop\/mail-config$/, /^\/static\/sounds\//, /^\/api\/counts$/, /^\/api\/sync\//, /^\/api\/labels/, /^\/api\/sidebar\//, /^\/api\/compose\/scheduled/];

// Failures a check asks for on purpose: path -> status.
const expected = new Map();

// Where the first paint's time went: the document's request and response, and each script or
// style sheet the document waited for.
function paintBreakdown(page) {
  return page.evaluate(() => {
    const n = performance.getEntriesByType('navigation')[0];
    const r = v => Math.round(v);
    const res = performance.getEntriesByType('resource')
      .filter(e => /\.(js|css)(\?|$)/.test(e.name) && e.startTime < (n ? n.domContentLoadedEventStart : 0))
      .map(e => new URL(e.name).pathname + ' ' + r(e.startTime) + '+' + r(e.duration));
    return n ? 'redirect ' + r(n.redirectEnd - n.redirectStart) + ', request sent at ' + r(n.requestStart) +
      ', request→first byte ' + r(n.responseStart - n.requestStart) +
      ', download ' + r(n.responseEnd - n.responseStart) + ' (' + n.transferSize + ' B), dom ready ' + r(n.domContentLoadedEventStart) +
      (res.length ? '; ' + res.join(', ') : '') : 'no navigation timing';
  });
}

// The first contentful paint of the current document, waiting up to 3 s for it to be reported.
function firstPaint(page) {
  return page.evaluate(() => new Promise(resolve => {
    const pick = list => list.find(e => e.name === 'first-contentful-paint') || list.find(e => e.entryType === 'paint');
    const now = pick(performance.getEntriesByType('paint'));
    if (now) return resolve(Math.round(now.startTime));
    const obs = new PerformanceObserver(l => { const p = pick(l.getEntries()); if (p) { obs.disconnect(); resolve(Math.round(p.startTime)); } });
    obs.observe({ type: 'paint', buffered: true });
    setTimeout(() => { obs.disconnect(); resolve(-1); }, 3000);
  }));
}

(async () => {
  const session = await open({ notLanded, expected, csp: false });
  const { ctx, page, problems } = session;
  await conclude(session, async () => {
    await signIn(page, { next: '/settings', shotAs: 'login' });
    await page.waitForSelector('#settings-page');
    check(await page.locator('#main-content h1').textContent() === 'Settings', 'settings page inside the shell');
    check(await page.locator('#sidebar').isVisible(), 'mail sidebar shown at the mail scope');
    console.log('first paint of /settings after sign-in: ' + await firstPaint(page) + ' ms (' + await paintBreakdown(page) + ')');
    await shot(page, 'shell-settings');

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
    console.log('first paint of /settings on reload: ' + await firstPaint(page) + ' ms (' + await paintBreakdown(page) + ')');
    check(!(await page.evaluate(() => document.documentElement.classList.contains('dark'))), 'light mode after reload');
    check(!(await page.isChecked('#settings-dark-mode')), 'switch shows the stored value');
    // An off switch in the dark theme is a dark pill, not a pale one.
    await page.evaluate(() => document.documentElement.classList.add('dark'));
    await page.waitForTimeout(400);  // the switch's colour transition
    const offLightness = await page.evaluate(() => {
      const m = getComputedStyle(document.getElementById('settings-dark-mode')).backgroundColor.match(/\d+/g).map(Number);
      return (Math.max(m[0], m[1], m[2]) + Math.min(m[0], m[1], m[2])) / 2 / 255;
    });
    check(offLightness < 0.5, 'an off switch is dark in the dark theme (lightness ' + offLightness.toFixed(2) + ')');
    await page.fill('#search-input', 'from:anna');
    await shot(page, 'shell-settings-dark-off');
    await page.fill('#search-input', '');
    await page.evaluate(() => document.documentElement.classList.remove('dark'));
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

    // Badges, once the page's own badge refresh (scoped and unscoped counts) has answered.
    const countsAnswered = scoped => page.waitForResponse(r => {
      const u = new URL(r.url());
      return u.pathname === '/api/counts' && u.searchParams.has('email') === scoped;
    }, { timeout: 10000 }).catch(() => null);
    const refreshed = Promise.all([countsAnswered(true), countsAnswered(false)]);
    await page.goto(base + '/settings', { waitUntil: 'load' });
    await refreshed;
    // The sign-in's sync keeps refreshing the badges from the server for a while, and a refresh
    // may land between an act and its read: act and read again until the value holds.
    const badgeAfter = async (slug, want, act) => {
      let text = '';
      for (let i = 0; i < 5 && text !== want; i++) {
        await page.evaluate(act);
        text = await page.locator(`#tab-bar [data-badge="${slug}"]`).textContent();
      }
      return text;
    };
    check(await badgeAfter('chat', '99+', () => qvSetBadge('chat', 100)) === '99+', 'a badge of 100 shows 99+');
    check(await badgeAfter('mail', '1', () => {
      qvSetBadge('mail', 0);
      qvSSEHandle('new_message', { id: 1, isRead: false, labels: [{ slug: 'inbox' }] });
    }) === '1', 'new_message raises the mail badge');
    await shot(page, 'shell-settings-light');

    // In-shell navigation asks for the content alone.
    const frag = await page.evaluate(() => fetch('/settings/chat', { headers: { 'HX-Request': 'true' } }).then(r => r.text()));
    check(frag.includes('id="settings-page"') && !frag.includes('<html') && !frag.includes('id="sidebar"'),
      'a fragment request gets the settings content without the shell');
    await page.evaluate(() => { window.__qvSamePage = true; htmxNavigate('/settings/filters'); });
    await page.waitForURL(base + '/settings/filters');
    await page.waitForSelector('#main-content #settings-page [data-settings-tab="api-keys"]');
    check(await page.evaluate(() => window.__qvSamePage === true && document.querySelectorAll('#settings-page').length === 1),
      'fragment navigation keeps the shell and shows one settings page');
    await page.click('[data-settings-tab="api-keys"]');
    await page.waitForSelector('#api-keys:not(.hidden)');
    check(true, "the fragment's own script runs after the swap");

    // Delegation: the account menu lists who delegated to this user; the guard refuses a right
    // the delegation lacks; a delegated view has the banner and neither switcher nor sign-out.
    const me = process.env.QV_EMAIL;
    const boss = 'boss-' + me, peer = 'peer-' + me;
    const q = s => "'" + s.replace(/'/g, "''") + "'";
    execFileSync('sqlite3', [process.env.QV_DB,
      'PRAGMA busy_timeout = 5000;' +
      `INSERT INTO users (email, display_name) VALUES (${q(boss)}, 'Big Boss'), (${q(peer)}, NULL);` +
      `INSERT INTO labels (email, name, slug, is_system) VALUES (${q(boss)}, 'Inbox', 'inbox', 1);` +
      `INSERT INTO delegations (delegator_email, delegate_email, permissions) VALUES (${q(boss)}, ${q(me)}, '["read","send"]'), (${q(peer)}, ${q(me)}, '["send"]');`]);
    await page.goto(base + '/settings', { waitUntil: 'load' });
    await page.click('#account-menu-btn');
    check(await page.locator(`[data-target-email="${boss}"]`).textContent().then(t => t.includes('Big Boss')),
      'the account menu lists a delegated mailbox by its display name');
    await page.keyboard.press('Escape');
    expected.set('/mailbox/' + peer + '/inbox', 403);
    expected.set('/mailbox/' + boss + '/inbox', 404);  // until the mailbox pages are built
    const refused = await page.evaluate(u => fetch(u).then(async r => [r.status, await r.text()]), '/mailbox/' + encodeURIComponent(peer) + '/inbox');
    check(refused[0] === 403 && refused[1] === '{"error":"delegation does not grant permission: read"}',
      'a delegation without read is refused on the mailbox page');
    const view = await page.goto(base + '/mailbox/' + encodeURIComponent(boss) + '/inbox', { waitUntil: 'load' });
    if (view.status() === 404) {
      console.log('skip - delegated mailbox view: the mailbox pages are not built yet');
    } else {
      check(await page.locator('#delegation-banner').isVisible(), 'a delegated view shows the banner');
      await shot(page, 'delegated-view');
      check(await page.locator('#app-switcher').count() === 0 && await page.locator('#sign-out-btn').count() === 0,
        'a delegated view has neither the application switcher nor sign-out');
    }
    await page.goto(base + '/settings', { waitUntil: 'load' });

    // Signing out in one tab sends the other tab to the sign-in page on its next request.
    const other = await ctx.newPage();
    other.on('pageerror', e => problems.push('other tab page error: ' + e.message));
    await other.goto(base + '/settings', { waitUntil: 'load' });
    await other.waitForSelector('#settings-page');
    await page.click('#account-menu-btn');
    await Promise.all([page.waitForURL(u => new URL(u).pathname === '/login', { timeout: 10000 }), page.click('#sign-out-btn')]);
    check(true, 'sign-out lands on the sign-in page');
    await other.evaluate(() => htmxNavigate('/settings/chat'));
    await other.waitForURL(u => new URL(u).pathname === '/login', { timeout: 10000 });
    check(await other.locator('#email').isVisible(), 'the other tab is on the sign-in page after its next navigation');
  }, { clean: 'no console errors or failed requests', failureShot: 'failure' });
})();
