// Shows stored chat HTML in headless Chromium. The page server serves the message page and the
// attachment downloads and counts every other request to itself; a tracker stands in for every
// remote host. Fails when a dialog opens, a payload logs "XSS-RAN" or throws, an active element
// or handler is in the DOM, a link carries a script or data address, the page server gets a
// request that is not an attachment download, or anything but an image reaches the tracker.
'use strict';
const path = require('node:path');
const fs = require('node:fs');
const http = require('node:http');
const { launch } = require(path.join(__dirname, '..', 'support', 'browser.cjs'));

const out = process.env.QV_OUT;
const cases = JSON.parse(fs.readFileSync(process.env.QV_CORPUS, 'utf8'));
let failed = false;
function check(cond, msg) {
  if (cond) console.log('ok - ' + msg);
  else { console.error('FAIL: ' + msg); failed = true; }
}
function listen(server) {
  return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}
function esc(s) { return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;'); }
const PNG = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
  '1f15c4890000000d49444154789c6360000002000001e221bc330000000049454e44ae426082', 'hex');

(async () => {
  const trackerHits = [];
  const tracker = http.createServer((req, res) => {
    trackerHits.push(req.url);
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end(PNG);
  });
  const trackerHost = '127.0.0.1:' + await listen(tracker);
  let pageHost = '';
  const strayHits = [];
  const pages = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://' + pageHost);
    if (/^\/api\/chat\/attachments\/[0-9]+$/.test(u.pathname)) {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      res.end(PNG);
      return;
    }
    if (u.pathname === '/landing') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>landing</title><p>landing</p>');
      return;
    }
    // The browser's own icon request is not the page's doing.
    if (u.pathname === '/favicon.ico') { res.writeHead(404); res.end(); return; }
    if (u.pathname !== '/message') { strayHits.push(req.url); res.writeHead(404); res.end(); return; }
    let body = '<!doctype html><html><head><meta charset="utf-8"><title>chat</title></head><body>';
    for (const c of cases) {
      const html = c.html.split('TRACKER').join(trackerHost).split('PAGEHOST').join(pageHost);
      body += '<section><h6>' + esc(c.name) + '</h6><div class="chat-body" data-case="' + esc(c.name) + '">' + html + '</div></section>\n';
    }
    body += '</body></html>';
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(body);
  });
  pageHost = '127.0.0.1:' + await listen(pages);

  const ctx = await launch();
  try {
    const page = await ctx.newPage();
    const ran = [];
    page.on('dialog', d => { ran.push('dialog: ' + d.message()); d.dismiss().catch(() => {}); });
    page.on('console', m => { if (/XSS-RAN/.test(m.text())) ran.push('console: ' + m.text()); });
    page.on('pageerror', e => ran.push('page error: ' + e.message));
    await page.goto('http://' + pageHost + '/message', { waitUntil: 'load' });
    await page.evaluate(() => {
      for (const el of document.querySelectorAll('.chat-body *')) {
        for (const t of ['mouseover', 'mouseenter', 'focus', 'animationstart', 'toggle']) el.dispatchEvent(new Event(t));
      }
    });
    await page.waitForTimeout(1500);
    await page.screenshot({ path: path.join(out, 'chat-markdown.png'), fullPage: true });

    check(ran.length === 0, 'no script ran' + (ran.length ? ': ' + ran.join('; ') : ''));
    const dom = await page.evaluate(() => {
      const bad = [];
      for (const el of document.querySelectorAll('.chat-body *')) {
        for (const a of el.attributes) if (/^on/i.test(a.name)) bad.push(el.tagName + '.' + a.name);
        if (['SCRIPT', 'IFRAME', 'OBJECT', 'EMBED', 'STYLE', 'LINK', 'META', 'BASE', 'FORM', 'svg', 'math'].includes(el.tagName)) bad.push(el.tagName);
      }
      const hrefs = [...document.querySelectorAll('.chat-body a')].map(a => a.getAttribute('href') || '');
      const images = [...document.querySelectorAll('.chat-body img')].map(i => i.getAttribute('src') || '');
      const checkboxes = document.querySelectorAll('.chat-body input[type=checkbox][disabled]').length;
      return { bad, hrefs, images, checkboxes };
    });
    check(dom.bad.length === 0, 'no active elements or handlers in the DOM' + (dom.bad.length ? ': ' + dom.bad.join(', ') : ''));
    check(dom.hrefs.length > 3, 'links survived (' + dom.hrefs.length + ')');
    check(dom.hrefs.every(h => h !== '' && !/^\s*(javascript|data|vbscript):/i.test(h)), 'no empty, script or data link: ' + JSON.stringify(dom.hrefs));
    check(dom.images.every(s => /^http:\/\/127\.0\.0\.1:[0-9]+\//.test(s) || /^\/api\/chat\/attachments\/[0-9]+$/.test(s)),
      'images are remote or attachment downloads: ' + JSON.stringify(dom.images));
    check(dom.checkboxes > 0, 'task checkboxes survive disabled');
    check(strayHits.length === 0, 'the page server got only attachment downloads' + (strayHits.length ? ': ' + strayHits.join(', ') : ''));
    const notImages = trackerHits.filter(h => !/^\/[1-9]\.png$/.test(h));
    check(trackerHits.length > 0, 'remote images load (the tracker works): ' + trackerHits.length + ' hits');
    check(notImages.length === 0, 'only image sources reach the tracker' + (notImages.length ? ': ' + notImages.join(', ') : ''));
    await page.close();
  } catch (e) {
    console.error(e && e.stack || e);
    failed = true;
  } finally {
    await ctx.close();
    tracker.close();
    pages.close();
  }
  process.exitCode = failed ? 1 : 0;
})();
