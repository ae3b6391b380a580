// The admin console and mailbox delegation in headless Chromium, as two new users would try
// them: A (the first account, administrator) and B.
'use strict';
const path = require('node:path');
const browser = require(path.join(__dirname, '..', 'support', 'browser.cjs'));
const accounts = require(path.join(__dirname, '..', 'support', 'accounts.cjs'));
const { base, check, shot } = browser;

const { A, B } = accounts;

const notLanded = [/^\/api\/desktop\/mail-config$/, /^\/static\/sounds\//, /^\/api\/compose\/scheduled/, /^\/api\/chat\//,
  /^\/api\/contacts\//, /^\/api\/saved-searches$/];

// The refusals the test asks for on purpose: an unknown colleague, a star B may not give.
const refusals = new Map([['/api/delegates', 400], ['/api/messages/star', 403]]);
const openAs = who => accounts.openAs(who.profile, { watch: { notLanded, expected: refusals }, popups: true });

const signInAs = (page, who) => accounts.signInAs(page, who.email, who.password);

const signinPhase = () => accounts.signInBoth({ watch: { notLanded, expected: refusals }, popups: true });

// Screenshots in both themes, whatever the browser prefers.
async function setDark(page, on) {
  await page.evaluate(dark => document.documentElement.classList.toggle('dark', dark), on);
}

function rowOf(page, email) { return page.locator('tr.admin-user-row[data-email="' + email + '"]'); }

async function adminPhase() {
  const a = await openAs(A);
  const b = await openAs(B);
  try {
    const P = a.page;
    // From the account menu, as a user finds it.
    await P.goto(base + '/settings', { waitUntil: 'load' });
    await P.click('#account-menu-btn');
    await Promise.all([P.waitForURL(base + '/settings/admin'), P.click('#account-menu-panel a:has-text("Admin")')]);
    await P.waitForFunction(() => document.querySelectorAll('.admin-msg-count').length === 2 &&
      ![...document.querySelectorAll('.admin-msg-count')].some(c => c.textContent === '…'));
    const emails = await P.locator('tr.admin-user-row').evaluateAll(rows => rows.map(r => r.dataset.email));
    check(emails.length === 2 && emails[0] === A.email && emails[1] === B.email, 'both accounts are listed, mine first: ' + emails.join(', '));
    check((await rowOf(P, A.email).locator('.admin-msg-count').textContent()) === '4', "A's four messages are counted");
    check((await rowOf(P, B.email).locator('.admin-msg-count').textContent()) === '2', "B's two messages are counted");
    check(await rowOf(P, A.email).locator('.admin-toggle').isDisabled(), 'my own switch cannot be changed');
    await setDark(P, false);
    await shot(P, 'admin-console');

    // B becomes an administrator and back.
    const toggle = rowOf(P, B.email).locator('.admin-toggle');
    for (const want of [true, false]) {
      await toggle.click();
      await P.waitForFunction(([email, on]) => {
        const t = document.querySelector('tr.admin-user-row[data-email="' + email + '"] .admin-toggle');
        return t && t.checked === on && !t.disabled;
      }, [B.email, want]);
      const check2 = await b.page.request.get(base + '/api/auth/check');
      check((await check2.json()).isAdmin === want, 'B is ' + (want ? '' : 'no longer ') + 'an administrator');
    }

    // B's resync, followed to its end.
    await rowOf(P, B.email).click();
    await P.waitForFunction(email => document.getElementById('admin-sync-account').textContent === email, B.email);
    await P.waitForFunction(() => document.getElementById('admin-sync-times').textContent !== '');
    const before = await P.locator('#admin-sync-times').textContent();  // the sign-in's own sync
    const progress = [];
    P.on('response', r => { if (r.url().includes('/api/admin/sync-progress')) progress.push(r.status()); });
    await P.click('#admin-resync');
    await P.waitForFunction(() => /^Syncing/.test(document.getElementById('admin-sync-phase').textContent), null, { timeout: 10000 })
      .catch(() => {});  // a small mailbox may finish before the first poll
    await shot(P, 'admin-resync-running');
    await P.waitForFunction(earlier => {
      const phase = document.getElementById('admin-sync-phase').textContent;
      return document.getElementById('admin-sync-times').textContent !== earlier && phase === 'Done';
    }, before, { timeout: 90000 });  // a real IMAP session, under the whole suite's load
    check(progress.length >= 1 && progress.every(s => s === 200), 'the progress was polled: ' + progress.length + ' polls');
    check(/\d+ of 2 messages/.test(await P.locator('#admin-sync-counts').textContent()), 'the progress counts both messages: ' +
      await P.locator('#admin-sync-counts').textContent());
    check(await P.locator('#admin-sync-folders li', { hasText: 'INBOX' }).count() === 1, 'the folders of B are listed');
    await shot(P, 'admin-resync-done');

    await setDark(P, true);
    await shot(P, 'admin-console-dark');

    // The database and cluster sections of a lone server on its SQLite file.
    await P.waitForFunction(() => /^In use: SQLite file /.test(document.getElementById('admin-db-current').textContent));
    await P.waitForFunction(() => document.querySelectorAll('#admin-cluster-nodes tr[data-node]').length === 1);
    check((await P.locator('#admin-cluster-nodes tr[data-node]').getAttribute('data-node')) === 'this-server',
      'a lone server reports itself as this-server');
    check((await P.locator('#admin-cluster-mode').textContent()) === 'Single server', 'the cluster section says single server');
    await P.fill('#admin-db-form input[name=host]', '127.0.0.1');
    await P.fill('#admin-db-form input[name=port]', '1');
    await P.fill('#admin-db-form input[name=name]', 'elsewhere');
    await P.fill('#admin-db-form input[name=user]', 'nobody');
    await P.click('#admin-db-test');
    await P.waitForFunction(() => /Can't connect|refused|Error/.test(document.getElementById('admin-db-test-result').textContent));
    check((await P.locator('#admin-db-test-result').getAttribute('class')).includes('text-red-700'), 'a failed test shows its error');
    await P.locator('#admin-db').scrollIntoViewIfNeeded();
    await shot(P, 'admin-database-dark', { fullPage: true });
    await setDark(P, false);
    await shot(P, 'admin-database', { fullPage: true });

    // B is no administrator: sent back to the settings page of the application.
    await b.page.goto(base + '/settings/calendar/admin', { waitUntil: 'load' });
    check(new URL(b.page.url()).pathname === '/settings/calendar', 'B is sent back to the calendar settings');
    await b.page.goto(base + '/settings/admin', { waitUntil: 'load' });
    check(new URL(b.page.url()).pathname === '/settings', 'B is sent back to the settings');
    const refused = await b.page.request.get(base + '/api/admin/sync-progress?email=' + encodeURIComponent(A.email));
    check(refused.status() === 403 && (await refused.text()) === '{"error":"Admin access required"}\n', 'B cannot watch a synchronisation');

    check(a.problems.length === 0 && b.problems.length === 0,
      'no console errors or failed requests: ' + a.problems.concat(b.problems).join('; '));
  } catch (e) {
    try { await shot(a.page, 'failure-admin-a'); await shot(b.page, 'failure-admin-b'); } catch (_) {}
    throw e;
  } finally {
    await a.ctx.close();
    await b.ctx.close();
  }
}

async function delegationPhase() {
  const a = await openAs(A);
  const b = await openAs(B);
  try {
    const P = a.page;
    await P.goto(base + '/mailbox/' + A.email + '/inbox', { waitUntil: 'load' });
    await Promise.all([P.waitForURL(base + '/settings/delegates'), P.click('aside a:has-text("Delegates")')]);
    await P.waitForSelector('#delegations-given-empty:not(.hidden)');
    await shot(P, 'delegates-empty');
    // A stranger's address is refused with the reason.
    await P.fill('#delegate-email', 'nobody-' + Date.now() + '@' + A.email.split('@')[1]);
    await P.click('#delegate-add');
    await P.waitForSelector('#delegate-error:not(.hidden)');
    check((await P.locator('#delegate-error').textContent()) === 'Delegate not found', 'an unknown colleague is refused');

    await P.fill('#delegate-email', B.email);
    await P.check('input[data-perm-form="add"][value="send"]');
    await P.click('#delegate-add');
    await P.waitForSelector('#delegations-given li[data-address="' + B.email + '"]');
    const badges = await P.locator('#delegations-given li .qv-perm-badge').allTextContents();
    check(badges.join(',') === 'Read,Send', 'B is listed with read and send: ' + badges.join(','));
    await setDark(P, false);
    await shot(P, 'delegates-shared');
    await setDark(P, true);
    await shot(P, 'delegates-shared-dark');

    // Edit: take send away, give edit.
    await P.click('#delegations-given li button:has-text("Edit")');
    await P.waitForSelector('#delegate-edit-modal:not(.hidden)');
    await P.uncheck('input[data-perm-form="edit"][value="send"]');
    await P.check('input[data-perm-form="edit"][value="edit"]');
    await shot(P, 'delegates-edit');
    await P.click('#delegate-edit-save');
    await P.waitForFunction(() => [...document.querySelectorAll('#delegations-given li .qv-perm-badge')].map(b => b.textContent).join(',') === 'Read,Edit');
    check(true, 'the edited permissions are listed');
    // Back to read and send for the rest of the test.
    await P.click('#delegations-given li button:has-text("Edit")');
    await P.uncheck('input[data-perm-form="edit"][value="edit"]');
    await P.check('input[data-perm-form="edit"][value="send"]');
    await P.click('#delegate-edit-save');
    await P.waitForFunction(() => [...document.querySelectorAll('#delegations-given li .qv-perm-badge')].map(b => b.textContent).join(',') === 'Read,Send');

    // B sees the shared mailbox, in the list and in the account menu, and opens it.
    const Q = b.page;
    await Q.goto(base + '/settings/delegates', { waitUntil: 'load' });
    await Q.waitForSelector('#delegations-received li[data-address="' + A.email + '"]');
    await shot(Q, 'delegates-received');
    const [popup] = await Promise.all([
      b.ctx.waitForEvent('page'),
      Q.click('#delegations-received li button:has-text("Open mailbox")'),
    ]);
    await popup.waitForLoadState('load');
    check(decodeURIComponent(new URL(popup.url()).pathname) === '/mailbox/' + A.email + '/inbox', "B opens A's inbox: " + popup.url());
    await popup.waitForSelector('#delegation-banner');
    check((await popup.locator('#delegation-banner').textContent()).includes(A.email), 'the banner names the mailbox acted for');
    check(await popup.getByText('Quarterly figures').first().isVisible(), "A's mail is listed for B");
    await shot(popup, 'delegate-inbox');
    await popup.close();

    await Q.goto(base + '/mailbox/' + B.email + '/inbox', { waitUntil: 'load' });
    await Q.click('#account-menu-btn');
    const entry = Q.locator('#account-menu-panel button[data-target-email="' + A.email + '"]');
    check(await entry.isVisible(), "B's account menu lists A's mailbox");
    await shot(Q, 'delegate-account-menu');
    await Promise.all([Q.waitForURL(u => decodeURIComponent(u.pathname) === '/mailbox/' + A.email + '/inbox'), entry.click()]);

    // Starring is an edit, which A did not grant.
    const star = await Q.evaluate(async email => {
      const id = document.querySelector('[data-message-id]') && document.querySelector('[data-message-id]').dataset.messageId;
      const r = await fetch('/api/messages/star?email=' + encodeURIComponent(email) + '&id=' + id, { method: 'POST' });
      return { status: r.status, body: await r.text() };
    }, A.email);
    check(star.status === 403 && star.body === '{"error":"delegation does not grant permission: edit"}', 'B may not star A\'s mail: ' + JSON.stringify(star));

    check(a.problems.length === 0 && b.problems.length === 0,
      'no console errors or failed requests: ' + a.problems.concat(b.problems).join('; '));
  } catch (e) {
    try { await shot(a.page, 'failure-delegation-a'); await shot(b.page, 'failure-delegation-b'); } catch (_) {}
    throw e;
  } finally {
    await a.ctx.close();
    await b.ctx.close();
  }
}

browser.runOwnPhases({ signin: signinPhase, admin: adminPhase, delegation: delegationPhase });
