// Browser checks of the compose page and the outbox, in phases run by compose_e2e_test.cpp:
//   signin   — sign in (the profile keeps the cookie for the later phases);
//   send     — a message to two recipients with Cc, Bcc and a file, sent with "Sent!";
//   reply    — a reply quotes the original; the To field suggests the contacts added by sending;
//   schedule — the schedule menu refuses a past time; a message is scheduled seconds ahead;
//   outbox   — the outbox lists scheduled and failed messages, reschedules and deletes;
//   discard  — typed text is never thrown away unasked: Discard asks in the page's dialog, Back
//              and closing the tab ask through the browser; "Keep editing" keeps the text.
// Fails on console errors, page errors, CSP violations and failed requests other than routes
// of areas not built yet.
'use strict';
const path = require('node:path');
const { base, email, check, shot, signIn, runPhases } = require(path.join(__dirname, '..', 'support', 'browser.cjs'));

const notLanded = [/^\/api\/desktop\/mail-config$/, /^\/static\/sounds\//, /^\/api\/counts$/, /^\/api\/sync\//,
  /^\/api\/labels/, /^\/api\/sidebar\//, /^\/static\/js\/email-contrast\.js$/, /^\/api\/chat\//, /^\/api\/saved-searches/];


async function signin(page) {
  await signIn(page);
  check(true, 'signed in');
}

async function send(page) {
  await page.goto(base + '/compose', { waitUntil: 'load' });
  check(await page.title() === 'New Message — Quorvane', 'the compose page is titled New Message');
  check((await page.locator('#from').textContent()).trim() === email, 'From shows the account');
  check(await page.locator('#cc-row').isHidden(), 'Cc stays hidden until asked for');

  // Nothing goes out without a To.
  await page.click('#send-btn');
  check((await page.locator('#error-text').textContent()) === 'To is required', 'an empty To says To is required');
  await page.click('#error-dismiss');

  await page.fill('#to', process.env.QV_TO1 + ' ,  ' + process.env.QV_TO2 + ',');
  await page.click('#show-cc');
  await page.fill('#cc', process.env.QV_CC);
  await page.click('#show-bcc');
  await page.fill('#bcc', process.env.QV_BCC);
  await page.fill('#subject', 'Launch plan');
  await page.click('#editor');
  await page.keyboard.type('Hello team,');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Control+b');
  await page.keyboard.type('Launch is on Friday.');
  await page.keyboard.press('Control+b');
  await page.locator('#file-input').setInputFiles({ name: 'agenda.txt', mimeType: 'text/plain', buffer: Buffer.from('1. Welcome\n2. Plan\n') });
  check((await page.locator('#attachment-list li').count()) === 1, 'the picked file is listed');
  await shot(page, 'compose-filled');
  await page.evaluate(() => document.documentElement.classList.remove('dark'));
  await shot(page, 'compose-filled-light');
  await page.evaluate(() => document.documentElement.classList.add('dark'));

  const reply = page.waitForResponse(r => new URL(r.url()).pathname === '/api/compose');
  await page.click('#send-btn');
  const res = await reply;
  check(res.status() === 200, 'the send answers 200');
  const req = res.request();
  check(/^multipart\/form-data/.test(req.headers()['content-type'] || ''), 'a message with a file goes as a multipart form');
  await page.waitForSelector('#done-overlay:not(.hidden)');
  check((await page.locator('#done-title').textContent()) === 'Sent!', 'the page says Sent!');
  check((await page.locator('#done-text').textContent()) === 'Your email was delivered successfully.', 'and that the email was delivered');
  await shot(page, 'compose-sent');
  // The page leaves for the mailbox when the window cannot close itself.
  await page.waitForURL(/\/mailbox\//, { timeout: 10000 });
  check(true, 'the page leaves for the mailbox after sending');
}

async function reply(page) {
  const id = process.env.QV_REPLY_ID;
  await page.goto(base + '/compose?reply=' + id + '&replyall=1', { waitUntil: 'load' });
  check(await page.title() === 'Reply All — Quorvane', 'the reply-all page is titled Reply All');
  await page.waitForFunction(() => document.getElementById('subject').value !== '');
  check(await page.inputValue('#subject') === 'Re: Quarterly report', 'the subject is Re: plus the original');
  check(await page.inputValue('#to') === 'rita@example.org', 'To is the original sender');
  check(await page.inputValue('#cc') === 'tom@example.org', 'reply-all copies the other recipients, not the account');
  const editorText = await page.locator('#editor').innerText();
  check(/On July 1, 2026 at \d{1,2}:\d{2} [AP]M, Rita Reporter wrote:/.test(editorText), 'the quote line names date and sender: ' + editorText.split('\n').slice(0, 3).join(' | '));
  check(await page.locator('#editor blockquote pre').textContent() === 'Numbers attached.\nSee you Monday.', 'the text body is quoted in a block quote');
  await shot(page, 'compose-reply');

  // Contacts made by the earlier send come back as suggestions.
  await page.goto(base + '/compose', { waitUntil: 'load' });
  const to1 = process.env.QV_TO1;
  await page.fill('#to', 'someone@example.org, ' + to1.slice(0, 5));
  await page.waitForSelector('#to-suggestions:not(.hidden) li', { timeout: 5000 });
  const items = await page.locator('#to-suggestions li').allTextContents();
  check(items.some(t => t.includes(to1)), 'typing part of an address suggests the contact');
  await shot(page, 'compose-suggestions');
  await page.keyboard.press('Enter');
  check(await page.inputValue('#to') === 'someone@example.org, ' + to1 + ', ', 'Enter picks the suggestion and appends a comma');
}

async function schedule(page) {
  await page.goto(base + '/compose', { waitUntil: 'load' });
  await page.fill('#to', process.env.QV_TO2);
  await page.fill('#subject', 'Sent later');
  await page.click('#editor');
  await page.keyboard.type('This one was scheduled.');
  await page.click('#schedule-btn');
  check(await page.locator('#schedule-menu').isVisible(), 'the schedule menu opens');
  await shot(page, 'compose-schedule-menu');
  await page.fill('#schedule-at', '2020-01-01T09:00');
  await page.click('#schedule-confirm');
  check((await page.locator('#schedule-error').textContent()) === 'Schedule time must be in the future', 'a past time is refused');
  await page.fill('#schedule-at', '');
  await page.click('#schedule-confirm');
  check((await page.locator('#schedule-error').textContent()) === 'Please pick a date and time', 'an empty time is refused');

  // A few seconds ahead, through the same request the menu makes.
  const when = new Date(Date.now() + 3000);
  await page.evaluate(() => document.getElementById('schedule-menu').classList.add('hidden'));
  const res = await page.evaluate(async (at) => {
    const r = await fetch('/api/compose/schedule', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ to: document.getElementById('to').value, subject: 'Sent later', body: 'This one was scheduled.', html: '<p>This one was scheduled.</p>', schedule_at: at }) });
    return { status: r.status, body: await r.json() };
  }, when.toISOString());
  check(res.status === 200 && res.body.success === true, 'scheduling a few seconds ahead is accepted');
}

async function outbox(page) {
  await page.goto(base + '/mailbox/' + email + '/outbox', { waitUntil: 'load' });
  check(await page.locator('#sidebar .qv-current').first().textContent().then(t => /Outbox/.test(t)), 'the sidebar marks the outbox');
  const cards = page.locator('#outbox-list [data-scheduled-id]');
  check(await cards.count() === 2, 'the outbox lists the scheduled and the failed message');
  check((await page.locator('#outbox-total').textContent()) === '2 scheduled', 'the toolbar counts 2 scheduled');
  check(await page.locator('#outbox-list', { hasText: 'Failed' }).count() === 1, 'the failed message has its badge');
  check(await page.locator('#outbox-list', { hasText: '550 rejected' }).count() === 1, 'and its error');
  await shot(page, 'outbox');
  await page.evaluate(() => document.documentElement.classList.remove('dark'));
  await page.waitForTimeout(400);  // let the theme's colour transitions finish
  await shot(page, 'outbox-light');
  await page.evaluate(() => document.documentElement.classList.add('dark'));

  // Reschedule the failed one three hours ahead: it becomes Scheduled again.
  const failed = page.locator('#outbox-list li', { hasText: 'Vendor follow-up' });
  await failed.locator('[data-outbox-reschedule]').click();
  check(await page.locator('#reschedule-modal').isVisible(), 'Reschedule opens its dialog');
  const preset = await page.inputValue('#reschedule-at');
  check(/T\d\d:00$/.test(preset), 'the dialog starts on a full hour');
  await page.click('[data-reschedule-hours="3"]');
  await shot(page, 'outbox-reschedule');
  const resched = page.waitForResponse(r => new URL(r.url()).pathname === '/api/compose/scheduled/reschedule');
  await page.click('#reschedule-save');
  check((await resched).status() === 200, 'the reschedule is accepted');
  await page.waitForFunction(() => !document.querySelector('#outbox-list').textContent.includes('Failed'));
  check(true, 'the rescheduled message is no longer failed');

  // Delete both through the confirm dialog.
  for (let i = 0; i < 2; i++) {
    await page.locator('#outbox-list [data-outbox-delete]').first().click();
    await page.waitForSelector('#confirm-modal:not(.hidden)');
    check((await page.locator('#confirm-modal-message').textContent()) === 'Delete this scheduled email? This cannot be undone.', 'Delete asks first');
    const cancel = page.waitForResponse(r => new URL(r.url()).pathname === '/api/compose/scheduled/cancel');
    await page.click('#confirm-modal-ok');
    check((await cancel).status() === 200, 'the delete is accepted');
    await page.waitForFunction(n => document.querySelectorAll('#outbox-list [data-scheduled-id]').length === n, 1 - i);
  }
  await page.waitForSelector('#outbox-empty');
  check((await page.locator('#outbox-empty').textContent()).includes('Outbox is empty'), 'an empty outbox says so');
  await shot(page, 'outbox-empty');
}

// The typed draft: the subject and the body as the editor holds them.
function draftText(page) {
  return page.evaluate(() => [document.getElementById('subject').value, document.getElementById('editor').innerText.trim()]);
}

async function discard(page) {
  const asked = [];
  page.on('dialog', d => { asked.push(d.type()); d.dismiss(); });
  const modal = page.locator('#discard-modal');

  // Nothing typed: Discard leaves at once, asking nothing.
  await page.goto(base + '/compose', { waitUntil: 'load' });
  await page.click('#discard-btn');
  await page.waitForURL(/\/mailbox\//, { timeout: 10000 });
  check(asked.length === 0, 'an untouched draft is discarded without a question');

  await page.goto(base + '/compose', { waitUntil: 'load' });
  await page.click('#subject');
  await page.keyboard.type('Half a thought');
  await page.click('#editor');
  await page.keyboard.type('Dear team, about the');

  // Discard asks in the page's own dialog; "Keep editing" and Escape keep the text.
  await page.click('#discard-btn');
  check(await modal.isVisible(), 'Discard with typed text asks first');
  check((await page.locator('#discard-modal-title').textContent()) === 'Discard this message?', 'the question names what goes');
  check(await page.evaluate(() => document.activeElement.id) === 'discard-keep', 'the safe answer has the focus');
  await shot(page, 'compose-discard-dark');
  await page.evaluate(() => document.documentElement.classList.remove('dark'));
  await shot(page, 'compose-discard-light');
  await page.evaluate(() => document.documentElement.classList.add('dark'));
  await page.click('#discard-keep');
  check(await modal.isHidden(), 'Keep editing closes the question');
  check(JSON.stringify(await draftText(page)) === JSON.stringify(['Half a thought', 'Dear team, about the']), 'Keep editing keeps the text');
  check(new URL(page.url()).pathname === '/compose', 'and the page');
  await page.click('#discard-btn');
  await page.keyboard.press('Escape');
  check(await modal.isHidden(), 'Escape answers as Keep editing');

  // Back and closing the tab ask through the browser's own question; saying no keeps the text.
  await page.goBack({ timeout: 3000 }).catch(() => {});
  check(asked.includes('beforeunload'), 'Back asks before leaving the typed draft');
  check(new URL(page.url()).pathname === '/compose', 'saying no to Back stays on the draft');
  asked.length = 0;
  await page.close({ runBeforeUnload: true });
  await page.waitForTimeout(300);
  check(asked.includes('beforeunload') && !page.isClosed(), 'closing the tab asks, and saying no keeps it open');
  check(JSON.stringify(await draftText(page)) === JSON.stringify(['Half a thought', 'Dear team, about the']), 'the text is still there');

  // Discarding on purpose leaves without a second question.
  asked.length = 0;
  await page.click('#discard-btn');
  await page.click('#discard-confirm');
  await page.waitForURL(/\/mailbox\//, { timeout: 10000 });
  check(asked.length === 0, 'a confirmed discard leaves without the browser asking again');
}

runPhases({ signin, send, reply, schedule, outbox, discard }, {
  notLanded,
  clean: 'no console errors, CSP violations or failed requests',
});
