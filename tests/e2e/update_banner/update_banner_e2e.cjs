// The update banner beside a stand-in shell object: the state from Status at load, each state's
// title, body and buttons, the calls its buttons make (with no argument at all), text only.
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
  window.QV_DESKTOP = true;
  window.__calls = []; window.__opened = [];
  const listeners = {};
  window.__status = ${JSON.stringify(JSON.stringify({ status: 'available', version: '1.6.0', notes: 'n', error: '', progress: 0, installable: true }))};
  window.__qvRuntime = {
    call(name, ...args) {
      window.__calls.push({ name, args, argc: arguments.length - 1 });
      return Promise.resolve(name === 'main.UpdateService.Status' ? window.__status : '{"ok":true}');
    },
    on(name, fn) { (listeners[name] = listeners[name] || []).push(fn); return () => {}; },
    emit() {}, openURL(u) { window.__opened.push(u); }
  };
  window.__fire = (state) => (listeners['qv:update:state'] || []).forEach(f => f({ name: 'qv:update:state', data: state }));
`;

(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  const page = await browser.newPage({ viewport: { width: 1100, height: 700 } });
  const errors = [];
  page.on('pageerror', e => errors.push(e.message));
  await page.setContent('<!doctype html><html><head><script>' + standIn + '</script></head>' +
    '<body style="font-family:sans-serif;background:#f3f4f6"><h1>Inbox</h1></body></html>');
  await page.addScriptTag({ content: fs.readFileSync(process.env.QV_BANNER_SCRIPT, 'utf8') });
  await page.waitForSelector('#qv-update-banner');
  const read = () => page.evaluate(() => {
    const b = document.getElementById('qv-update-banner');
    if (!b) return null;
    return { title: document.getElementById('qv-update-title').textContent,
      body: document.getElementById('qv-update-body').textContent,
      buttons: [...document.querySelectorAll('#qv-update-actions button')].map(x => x.textContent),
      primary: [...document.querySelectorAll('#qv-update-actions button')].map(x => getComputedStyle(x).backgroundColor),
      box: (({ position, right, bottom, zIndex, maxWidth, backgroundColor }) => ({ position, right, bottom, zIndex, maxWidth, backgroundColor }))(getComputedStyle(b)) };
  });

  let b = await read();
  check(b && b.title === 'Quorvane Suite update available', 'Status at load shows the available update');
  check(b.body === 'Version 1.6.0 is ready to install.', 'with its version');
  check(JSON.stringify(b.buttons) === '["Install update","Remind me later"]', 'Install update and Remind me later');
  check(b.primary[0] === 'rgb(37, 99, 235)', 'the primary button is blue');
  check(b.box.position === 'fixed' && b.box.right === '16px' && b.box.bottom === '16px' && b.box.zIndex === '32767' &&
    b.box.maxWidth === '340px' && b.box.backgroundColor === 'rgb(17, 24, 39)', 'a dark box at the bottom right, above the page');
  await page.screenshot({ path: path.join(process.env.QV_OUT, 'update-banner-available.png') });
  let calls = await page.evaluate(() => window.__calls);
  check(calls.length === 1 && calls[0].name === 'main.UpdateService.Status' && calls[0].argc === 0, 'Status asked once, without arguments');

  await page.click('text=Install update');
  calls = await page.evaluate(() => window.__calls);
  check(calls[1].name === 'main.UpdateService.InstallUpdate' && calls[1].argc === 0, 'Install update calls InstallUpdate without arguments');

  const states = [
    [{ status: 'available', version: '1.7.0', installable: false }, 'Quorvane Suite update available',
      'Version 1.7.0 is available. Download it from https://downloads.quorvane.example/quorvane/downloads/.', ['Download page', 'Remind me later']],
    [{ status: 'downloading', version: '1.7.0', progress: 42 }, 'Downloading update\u2026', '42%', ['Hide']],
    [{ status: 'downloading', version: '1.7.0' }, 'Downloading update\u2026', '0%', ['Hide']],
    [{ status: 'installing' }, 'Installing - apps will restart', 'This may take a minute.', []],
    [{ status: 'ready', version: '1.7.0' }, 'Update downloaded', 'Version 1.7.0 installs on next restart.', ['Install update', 'Remind me later']],
    [{ status: 'staged', version: '1.7.0', progress: 100, file: '/home/u/.config/QuorvaneSuite/Quorvane-Suite-1.7.0-linux.download' },
      'Update downloaded', 'Version 1.7.0 is saved in /home/u/.config/QuorvaneSuite/Quorvane-Suite-1.7.0-linux.download. ' +
      'Install it from there, or download it from https://downloads.quorvane.example/quorvane/downloads/.', ['Download page', 'Hide']],
    [JSON.stringify({ status: 'available', version: '<b>2.0</b>', installable: true }), 'Quorvane Suite update available',
      'Version <b>2.0</b> is ready to install.', ['Install update', 'Remind me later']],
  ];
  for (const [state, title, body, buttons] of states) {
    await page.evaluate(s => window.__fire(s), state);
    b = await read();
    const label = typeof state === 'string' ? 'a state given as text' : state.status + (state.installable === false ? ' (not installable)' : '');
    check(b && b.title === title && b.body === body && JSON.stringify(b.buttons) === JSON.stringify(buttons), label + ': ' + JSON.stringify(b));
  }
  check(await page.evaluate(() => !document.querySelector('#qv-update-body b')), 'the version is shown as text, never markup');

  await page.evaluate(s => window.__fire(s), { status: 'available', version: '1.7.0', installable: false });
  await page.click('text=Download page');
  check(JSON.stringify(await page.evaluate(() => window.__opened)) === '["https://downloads.quorvane.example/quorvane/downloads/"]',
    'Download page opens the download page in the default browser');

  // The last state of an install on this platform: the page still leads to the download page.
  await page.evaluate(s => window.__fire(s), { status: 'staged', version: '1.7.0', progress: 100, file: '/tmp/x.download' });
  await page.screenshot({ path: path.join(process.env.QV_OUT, 'update-banner-staged.png') });
  await page.click('text=Download page');
  check((await page.evaluate(() => window.__opened)).length === 2, 'the staged banner opens the download page too');
  await page.click('text=Hide');
  check(await read() === null, 'and Hide removes it');

  await page.evaluate(s => window.__fire(s), { status: 'downloading', version: '1.7.0', progress: 5 });
  await page.click('text=Hide');
  check(await read() === null, 'Hide removes the banner');
  await page.evaluate(s => window.__fire(s), { status: 'downloading', version: '1.7.0', progress: 9 });
  check((await read()).body === '9%', 'the next state brings it back');

  await page.evaluate(s => window.__fire(s), { status: 'available', version: '1.7.0', installable: true });
  await page.click('text=Remind me later');
  calls = await page.evaluate(() => window.__calls);
  const last = calls[calls.length - 1];
  check(last.name === 'main.UpdateService.SkipVersion' && last.argc === 0, 'Remind me later calls SkipVersion without arguments');
  check(await read() === null, 'and hides the banner');

  for (const s of ['idle', 'error']) {
    await page.evaluate(() => window.__fire({ status: 'available', version: '1', installable: true }));
    await page.evaluate(st => window.__fire({ status: st, error: 'x' }), s);
    check(await read() === null, s + ' removes the banner');
  }
  await page.evaluate(() => window.__fire('not json'));
  check(await read() === null, 'an unreadable state changes nothing');

  // Without the desktop flag, or without a shell object, nothing shows.
  for (const [what, setup] of [['not the desktop', 'window.QV_DESKTOP = false;'], ['no shell object', 'window.QV_DESKTOP = true;']]) {
    const p = await browser.newPage();
    await p.setContent('<!doctype html><html><head><script>' + setup + '</script></head><body></body></html>');
    await p.addScriptTag({ content: fs.readFileSync(process.env.QV_BANNER_SCRIPT, 'utf8') });
    await p.waitForTimeout(100);
    check(await p.evaluate(() => !document.getElementById('qv-update-banner')), what + ': no banner');
    await p.close();
  }
  check(errors.length === 0, 'no page errors: ' + errors.join('; '));
  await browser.close();
  process.exitCode = failed ? 1 : 0;
})().catch(e => { console.error('FAIL: ' + e.stack); process.exitCode = 1; });
