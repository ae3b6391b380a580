// The suite bridge beside a stand-in shell object: qvSuiteLaunch hides the switcher and asks the
// suite service; window.open of a mailbox opens its own native window; absolute addresses keep
// the browser's window.open; mail links open compose and other external links the default
// browser; live events of another account never reach the page's handler.
'use strict';
const path = require('node:path');
const fs = require('node:fs');
const { chromium } = require(path.join(process.env.QV_WEB_DIR, 'node_modules', 'playwright-core'));

let failed = false;
function check(cond, msg) {
  if (cond) console.log('ok - ' + msg);
  else { console.error('FAIL: ' + msg); failed = true; }
}

const standIn = `
  window.webkit = { messageHandlers: { qv: { postMessage() {} } } };
  window.__calls = []; window.__opened = []; window.__browserOpened = []; window.__events = [];
  const listeners = {};
  window.__qvRuntime = {
    call(name, ...args) { window.__calls.push({ name, args }); return Promise.resolve(name === 'main.SuiteService.LaunchApp' ? 'ok' : null); },
    on(name, fn) { (listeners[name] = listeners[name] || []).push(fn); return () => {}; },
    emit() {}, openURL(u) { window.__opened.push(u); }, response(a) { return a; }
  };
  window.open = function (u) { window.__browserOpened.push(u); return {}; };
  window.__fire = (name, data) => (listeners[name] || []).forEach(f => f({ name, data }));
  window.getCurrentAccountEmail = () => 'Ann@Example.test';
`;

(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  const page = await browser.newPage({ viewport: { width: 900, height: 500 } });
  const errors = [];
  page.on('pageerror', e => errors.push(e.message));
  await page.setContent('<!doctype html><html><head><script>' + standIn + '</script></head><body>' +
    '<div id="nav-switcher-menu"><a id="notes" href="/notes" onclick="toggleNavSwitcher();qvSuiteLaunch(\'notes\');return false;">Notes</a></div>' +
    '<a id="mail" href="mailto:bob@example.org?subject=Hi%20there">Bob</a> <a id="ext" href="https://example.org/doc">doc</a> ' +
    '<a id="app" href="#top">top</a><script>function toggleNavSwitcher(){}</script></body></html>');
  await page.addScriptTag({ content: fs.readFileSync(process.env.QV_SUITE_BRIDGE_SCRIPT, 'utf8') });

  await page.click('#notes');
  await page.waitForFunction(() => window.__calls.length > 0);
  let calls = await page.evaluate(() => window.__calls);
  check(calls[0].name === 'main.SuiteService.LaunchApp' && JSON.stringify(calls[0].args) === '["notes"]', 'the switcher launches notes');
  check(await page.evaluate(() => document.getElementById('nav-switcher-menu').classList.contains('hidden')), 'and hides the menu');

  const ret = await page.evaluate(() => window.open('/mailbox/ann%40example.test/inbox'));
  check(ret === null, 'window.open of an app path answers null');
  await page.waitForFunction(() => window.__calls.length > 1);
  calls = await page.evaluate(() => window.__calls);
  check(calls[1].name === 'main.WindowService.OpenInWindow' &&
    JSON.stringify(calls[1].args) === JSON.stringify(['mailbox-ann@example.test', 'Mailbox \u2014 ann@example.test', '/mailbox/ann%40example.test/inbox']),
    'a mailbox opens its own native window: ' + JSON.stringify(calls[1]));
  await page.evaluate(() => window.open('/calendar'));
  await page.waitForFunction(() => window.__calls.length > 2);
  calls = await page.evaluate(() => window.__calls);
  check(JSON.stringify(calls[2].args) === '["window","Quorvane","/calendar"]', 'other app paths open the pop-out window');
  await page.evaluate(() => { window.open('https://example.org/'); window.open('//evil.test/x'); });
  check(JSON.stringify(await page.evaluate(() => window.__browserOpened)) === '["https://example.org/","//evil.test/x"]',
    'absolute addresses keep the browser\'s own window.open');

  await page.click('#mail');
  await page.waitForFunction(() => window.__calls.length > 3);
  calls = await page.evaluate(() => window.__calls);
  check(calls[3].name === 'main.WindowService.OpenCompose' &&
    calls[3].args[0] === '/compose?mailto=' + encodeURIComponent('mailto:bob@example.org?subject=Hi%20there'), 'a mail link opens compose');
  await page.click('#ext');
  await page.waitForFunction(() => window.__opened.length > 0);
  check(JSON.stringify(await page.evaluate(() => window.__opened)) === '["https://example.org/doc"]', 'an external link opens the default browser');
  await page.click('#app');
  check((await page.evaluate(() => window.__opened.length)) === 1, 'an app link is left to the page');

  await page.evaluate(() => window.qvDesktopInitSSE((type, data) => window.__events.push([type, data])));
  await page.evaluate(() => {
    window.__fire('qv:sse:new_message', JSON.stringify({ data: { id: 1 }, email: 'other@example.test' }));
    window.__fire('qv:sse:new_message', JSON.stringify({ data: { id: 2 }, email: 'ann@example.test' }));
    window.__fire('qv:sse:new_message', JSON.stringify({ data: null, email: '' }));
    window.__fire('qv:sse:labels_changed', JSON.stringify({ data: null, email: '' }));
    window.__fire('qv:sse:auth_expired', JSON.stringify({ data: null, email: '' }));
  });
  const events = await page.evaluate(() => window.__events);
  check(JSON.stringify(events) === JSON.stringify([['new_message', { id: 2 }], ['labels_changed', {}], ['auth_expired', {}]]),
    'live events filtered by account: ' + JSON.stringify(events));
  check(await page.evaluate(() => typeof window.qvDesktopOpenViewer === 'undefined'), 'the suite copy has no viewer opener');
  check(errors.length === 0, 'no page errors: ' + errors.join('; '));

  await browser.close();
  process.exit(failed ? 1 : 0);
})().catch(e => { console.error(e); process.exit(1); });
