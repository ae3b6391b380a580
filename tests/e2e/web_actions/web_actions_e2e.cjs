// Browser checks of the mail action script, in phases run by web_actions_e2e_test.cpp:
//   signin  — sign in (the profile keeps the cookie for the later phase);
//   actions — select-all on a list longer than its first page archives every message of the
//             view, the trash view offers "Empty trash" and it empties the trash, a new label
//             shows in the sidebar tree, and the badge counts follow.
// Fails on page errors and CSP violations.
'use strict';
const path = require('node:path');
const { base, email, check, shot, signIn, runPhases } = require(path.join(__dirname, '..', 'support', 'browser.cjs'));

const inbox = base + '/mailbox/' + email + '/inbox';


// The page's own fetch, so the session cookie and the shell's headers go with it.
function api(page, url, method) {
  return page.evaluate(([u, m]) => fetch(u, { method: m || 'GET' }).then(r => r.json()), [url, method]);
}

async function signin(page) {
  await signIn(page);
  check(await page.locator('#mailbox-view').count() === 1, 'sign-in lands on the mailbox');
}

async function actions(page) {
  await page.goto(inbox, { waitUntil: 'load' });
  await page.waitForSelector('#message-list [data-message-id]');
  check(await page.locator('#message-list [data-message-id]').count() === 50, 'the inbox shows its first page');
  check((await api(page, '/api/counts')).mail_unread === 70, 'the mail badge counts 70 unread');

  // Select-all with more pages than shown: the archive covers the whole view.
  await page.locator('#select-all-checkbox').check();
  await page.waitForSelector('#select-all-notice:not(.hidden)');
  check(/^50 messages selected/.test(await page.locator('#select-all-notice').textContent()), 'select-all mode is on');
  const archived = page.waitForResponse(r => r.url().includes('/api/messages/bulk/archive'));
  await page.locator('#bulk-toolbar [data-bulk="archive"]').click();
  const resp = await archived;
  check((await resp.json()).archived === 70, 'one bulk request archives all 70 messages');
  await page.waitForFunction(() => document.querySelectorAll('#message-list [data-message-id]').length === 0, null, { timeout: 10000 });
  check(true, 'the refreshed inbox is empty');
  check((await api(page, '/api/messages/all-ids')).total === 0, 'no message is left in the inbox view');
  check((await api(page, '/api/counts')).mail_unread === 0, 'the mail badge is back to 0');
  await page.waitForFunction(() => {
    const link = document.querySelector('#label-tree-nav a[href$="/inbox"]');
    return link && !/\d/.test(link.textContent);
  }, null, { timeout: 10000 });
  check(true, 'the refreshed sidebar tree shows no unread inbox count');

  // The trash view's own tool.
  await page.evaluate(e => htmxNavigate('/mailbox/' + e + '/trash'), email);
  await page.waitForSelector('[data-view-tool="trash"]', { timeout: 10000 });
  check((await page.locator('[data-view-tool="trash"]').textContent()) === 'Empty trash', 'the trash offers Empty trash');
  await shot(page, 'actions-trash');
  const emptied = page.waitForResponse(r => r.url().includes('/api/mailbox/empty-trash'));
  await page.locator('[data-view-tool="trash"]').click();
  await page.locator('#confirm-modal-ok').click();
  check((await (await emptied).json()).deleted === 3, 'emptying the trash deletes its 3 messages');
  await page.waitForFunction(() => document.querySelectorAll('#message-list [data-message-id]').length === 0, null, { timeout: 10000 });

  // A new label shows in the refreshed sidebar tree.
  const created = await page.evaluate(() => fetch('/api/labels/create', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: 'Projects', color: '#22c55e', parent_id: null }) }).then(r => r.json()));
  check(created.success === true && created.id > 0, 'a label is created');
  const tree = await page.evaluate(e => fetch('/api/sidebar/tree?current=projects&email=' + encodeURIComponent(e)).then(r => r.text()), email);
  check(tree.includes('/mailbox/' + email + '/projects') && tree.includes('qv-current'), 'the sidebar tree lists and marks it');
  const get = await page.evaluate(() => fetch('/api/mailbox/empty-trash').then(r => r.status));
  check(get === 405, 'a GET cannot empty the trash');
}

runPhases({ signin, actions }, {
  consoleErrors: false,
  failedRequests: false,
  clean: 'no page errors or CSP violations',
});
