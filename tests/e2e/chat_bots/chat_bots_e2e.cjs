// The chat bot panel and a bot's streaming draft, in phases run by chat_bots_e2e_test.cpp:
//   signin — the administrator signs in (the profile is kept for the next phase);
//   bots   — a channel; the panel offers it (private ones with a lock), creates a bot that hears
//            mentions only and shows its address, key and secret once; the bot is renamed and
//            added to a second channel, then removed from it; on /chat the bot's draft grows
//            as its agent sends chunks and gives way to the committed message. Light and dark
//            screenshots along the way.
'use strict';
const path = require('node:path');
const browser = require(path.join(__dirname, '..', 'support', 'browser.cjs'));
const { base, check, shot } = browser;

const notLanded = [/^\/api\/desktop\/mail-config$/, /^\/api\/sync\//, /^\/api\/compose\/scheduled/,
  /^\/api\/contacts\//, /^\/api\/saved-searches$/, /^\/static\/sounds\//];

async function setDark(page, on) {
  await page.evaluate(on => document.documentElement.classList.toggle('dark', on), on);
}

async function post(page, url, body) {
  return page.evaluate(async ({ url, body }) => {
    const r = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    return { status: r.status, body: await r.json() };
  }, { url, body });
}

// A request as the bot's agent: its key, from outside the browser.
async function asBot(key, body) {
  const headers = { 'Content-Type': 'application/json', 'X-API-Key': key };
  if (process.env.QV_TOKEN) headers['X-Core-Token'] = process.env.QV_TOKEN;
  const r = await fetch(base + '/api/chat/bot/stream', { method: 'POST', headers, body: JSON.stringify(body) });
  return { status: r.status, body: await r.json() };
}

async function botsPhase(P) {
  await P.goto(base + '/settings/chat/admin', { waitUntil: 'load' });
  await P.waitForSelector('#admin-bots #admin-bots-empty:not(.hidden)');
  const releases = await post(P, '/api/chat/channels/create', { name: 'releases', topic: 'What ships when' });
  check(releases.status === 200, 'a channel for the bot');
  const vault = await post(P, '/api/chat/channels/create', { name: 'vault', is_private: true });
  check(vault.status === 200, 'a private channel');

  await P.reload({ waitUntil: 'load' });
  await P.waitForSelector('#admin-bots #admin-bots-empty:not(.hidden)');
  await P.waitForFunction(() => document.querySelectorAll('#admin-bot-form select[name=channel] option').length === 3);
  const options = await P.locator('#admin-bot-form select[name=channel] option').allTextContents();
  check(options[0] === 'No channel', 'the first choice is no channel: ' + options.join(', '));
  check(options.includes('# releases') && options.some(o => o.includes('🔒') && o.includes('vault')),
    'channels are offered, the private one with a lock: ' + options.join(', '));
  check(await P.inputValue('#admin-bot-form select[name=mode]') === 'mention', 'mentions only is preselected');

  await P.fill('#admin-bot-form input[name=name]', 'Deploy');
  await P.selectOption('#admin-bot-form select[name=channel]', String(releases.body.id));
  await P.click('#admin-bot-create');
  await P.waitForSelector('#admin-bot-created:not(.hidden)');
  const email = await P.textContent('#admin-bot-created-email');
  const key = await P.textContent('#admin-bot-created-key');
  const secret = await P.textContent('#admin-bot-created-secret');
  check(email === 'deploy@bots.quorvane.invalid', 'the address is shown: ' + email);
  check(/^qvl_[0-9a-f]{64}$/.test(key), 'the API key is shown once');
  check(/^[0-9a-f]{48}$/.test(secret), 'the webhook secret is shown once');
  const bot = P.locator('li.admin-bot[data-email="' + email + '"]');
  await bot.locator('.admin-bot-channel:has-text("releases")').waitFor();
  check(await bot.locator('.admin-bot-channel:has-text("mentions")').count() === 1, 'the channel is marked mentions only');
  check(await bot.locator('text=Waiting for its agent to register a webhook').count() === 1, 'no webhook yet');
  check(!/delete/i.test(await P.locator('#admin-bots').innerText()), 'the panel offers no delete');
  await setDark(P, false);
  await shot(P, 'bots-panel-light');
  await setDark(P, true);
  await shot(P, 'bots-panel-dark');
  await setDark(P, false);

  // Added to the private channel, hearing everything there, then taken out again.
  await bot.locator('select.admin-bot-channels').selectOption(String(vault.body.id));
  await bot.locator('select:has(option[value=all])').selectOption('all');
  await bot.locator('button:has-text("Add to channel")').click();
  await bot.locator('.admin-bot-channel:has-text("vault")').waitFor();
  check(await bot.locator('.admin-bot-channel:has-text("vault"):has-text("all messages")').count() === 1, 'added to vault hearing all messages');
  await bot.locator('.admin-bot-channel:has-text("vault") button:has-text("Remove")').click();
  await P.waitForFunction(e => !document.querySelector('li.admin-bot[data-email="' + e + '"] .admin-bot-channel:nth-child(2)'), email);

  await bot.locator('input[placeholder="New name"]').fill('Shipper');
  await bot.locator('button:has-text("Rename")').click();
  await P.waitForSelector('#toast-container :text("now mention it as @Shipper")');
  await P.waitForSelector('li.admin-bot .admin-bot-name:has-text("Shipper")');

  // The draft on the chat page.
  await P.goto(base + '/chat', { waitUntil: 'load' });
  await P.waitForSelector('#chat-conv-list button[data-section]');
  await P.locator('#chat-conv-list .chat-conv', { hasText: 'releases' }).click();
  await P.waitForSelector('#chat-view:not(.hidden) #chat-title:has-text("releases")');
  await setDark(P, false);
  const conv = releases.body.id;
  let r = await asBot(key, { event: 'chunk', draft_id: 'd1', conversation_id: conv, seq: 1, text: 'Building the release', status: 'compiling' });
  check(r.status === 200 && r.body.ok === '1', 'the first chunk is taken');
  await P.waitForSelector('#chat-messages .chat-draft:has-text("Building the release")');
  r = await asBot(key, { event: 'chunk', draft_id: 'd1', conversation_id: conv, seq: 2, text: 'Building the release… tests pass, packaging' });
  await P.waitForSelector('#chat-messages .chat-draft:has-text("tests pass, packaging")');
  check(await P.locator('#chat-messages .chat-draft').count() === 1, 'one growing preview');
  r = await asBot(key, { event: 'chunk', draft_id: 'd1', conversation_id: conv, seq: 1, text: 'late' });
  check(r.body.ok === 'stale', 'a late chunk is stale');
  await shot(P, 'bots-draft-light');
  await setDark(P, true);
  await shot(P, 'bots-draft-dark');
  await setDark(P, false);
  r = await asBot(key, { event: 'commit', draft_id: 'd1', final_md: 'Release **1.4.2** is out.' });
  check(r.status === 200, 'the commit stores the message');
  await P.waitForSelector('#chat-messages .chat-row:not(.chat-draft):has-text("Release 1.4.2 is out.") strong:has-text("1.4.2")');
  await P.waitForFunction(() => !document.querySelector('#chat-messages .chat-draft'));
  await shot(P, 'bots-committed');
}

browser.runPhases({
  signin: page => browser.signIn(page),
  bots: botsPhase,
}, { clean: 'the panel and the chat page ran without console errors or failed requests', notLanded });
