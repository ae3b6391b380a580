// Renders cleaned hostile mail in headless Chromium. Two loopback servers: the page server
// (the "message page") and a tracker that stands in for every remote host and counts hits.
// Fails when a dialog opens, a payload logs "XSS-RAN" or throws, anything reaches the tracker
// with images held back, anything but an image reaches it otherwise, or a link can open with
// an opener.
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

(async () => {
  const hits = [];
  const tracker = http.createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { 'Content-Type': 'image/png', 'Access-Control-Allow-Origin': '*' });
    res.end();
  });
  const trackerHost = '127.0.0.1:' + await listen(tracker);
  let pageHost = '';
  const pages = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://' + pageHost);
    if (u.pathname === '/landing') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>landing</title><p>landing</p>');
      return;
    }
    if (u.pathname !== '/message') { res.writeHead(404); res.end(); return; }
    const mode = u.searchParams.get('mode');
    let body = '<!doctype html><html><head><meta charset="utf-8"><title>message</title></head><body>';
    for (const c of cases) {
      const html = c[mode].split('TRACKER').join(trackerHost).split('PAGEHOST').join(pageHost);
      body += '<section><h6>' + esc(c.name) + '</h6><div class="mail-body" data-case="' + esc(c.name) + '">' + html + '</div></section>\n';
    }
    body += '</body></html>';
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(body);
  });
  pageHost = '127.0.0.1:' + await listen(pages);

  const ctx = await launch();
  try {
    for (const mode of ['noImages', 'withCID']) {
      hits.length = 0;
      const page = await ctx.newPage();
      const ran = [];
      page.on('dialog', d => { ran.push('dialog: ' + d.message()); d.dismiss().catch(() => {}); });
      page.on('console', m => { if (/XSS-RAN/.test(m.text())) ran.push('console: ' + m.text()); });
      page.on('pageerror', e => ran.push('page error: ' + e.message));
      await page.goto('http://' + pageHost + '/message?mode=' + mode, { waitUntil: 'load' });
      // Give handlers a chance: hover and focus every element of every body, then settle.
      await page.evaluate(() => {
        for (const el of document.querySelectorAll('.mail-body *')) {
          for (const t of ['mouseover', 'mouseenter', 'focus', 'animationstart', 'toggle']) el.dispatchEvent(new Event(t));
        }
      });
      await page.waitForTimeout(1500);
      await page.screenshot({ path: path.join(out, 'message-' + mode + '.png'), fullPage: true });

      check(ran.length === 0, mode + ': no script ran' + (ran.length ? ': ' + ran.join('; ') : ''));
      const dom = await page.evaluate(() => {
        const bad = [];
        for (const el of document.querySelectorAll('.mail-body *')) {
          for (const a of el.attributes) if (/^on/i.test(a.name)) bad.push(el.tagName + '.' + a.name);
          if (['SCRIPT', 'IFRAME', 'OBJECT', 'EMBED', 'STYLE', 'LINK', 'META', 'BASE', 'FORM', 'svg', 'math'].includes(el.tagName)) bad.push(el.tagName);
        }
        const links = [...document.querySelectorAll('.mail-body a')].map(a => ({
          rel: a.getAttribute('rel'), target: a.getAttribute('target'), href: a.getAttribute('href') || '',
          relList: [...a.relList],
        }));
        const fixed = [...document.querySelectorAll('.mail-body *')].filter(el => ['fixed', 'absolute'].includes(getComputedStyle(el).position)).length;
        return { bad, links, fixed };
      });
      check(dom.bad.length === 0, mode + ': no active elements or handlers in the DOM' + (dom.bad.length ? ': ' + dom.bad.join(', ') : ''));
      check(dom.links.length > 10, mode + ': links survived (' + dom.links.length + ')');
      const loose = dom.links.filter(l => l.target !== '_blank' || !l.relList.includes('noopener') || !l.relList.includes('noreferrer'));
      check(loose.length === 0, mode + ': every link opens in a new window with noopener' + (loose.length ? ': ' + JSON.stringify(loose) : ''));
      check(dom.links.every(l => !/^\s*(javascript|data|vbscript):/i.test(l.href)), mode + ': no script or data link');
      check(dom.fixed === 0, mode + ': nothing is positioned over the page');

      if (mode === 'noImages') {
        check(hits.length === 0, 'noImages: the tracker got no request' + (hits.length ? ': ' + hits.join(', ') : ''));
      } else {
        const notImages = hits.filter(h => !/^\/[1-9]\.png$/.test(h));
        check(hits.length > 0, 'withCID: remote images load (the tracker works): ' + hits.length + ' hits');
        check(notImages.length === 0, 'withCID: only image sources reach the tracker' + (notImages.length ? ': ' + notImages.join(', ') : ''));
      }

      // The opened page has no way back to the message page.
      const [popup] = await Promise.all([ctx.waitForEvent('page'), page.click('#opener-probe')]);
      await popup.waitForLoadState('load');
      check(await popup.evaluate(() => window.opener === null), mode + ': the opened page has no opener');
      check(await popup.evaluate(() => document.referrer === ''), mode + ': the opened page gets no referrer');
      await popup.close();
      await page.close();
    }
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
