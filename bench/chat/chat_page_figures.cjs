// The browser side of chat_page_figures: signs in, takes the first conversation of the list,
// then loads /chat?conv=<it> QV_RUNS times (after one warming load) and reports, per load, the
// page's own time from navigation start to the first frame with that conversation's messages.
'use strict';
const path = require('node:path');
const { base, open, signIn, conclude, shot, check } = require(path.join(__dirname, '..', '..', 'tests', 'e2e', 'support', 'browser.cjs'));

const runs = Number(process.env.QV_RUNS || 20);

function at(sorted, q) { return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]; }

// Navigation start to the animation frame in which the open view first holds message rows.
async function loadOnce(page, conv) {
  await page.goto('about:blank');
  await page.goto(base + '/chat?conv=' + conv, { waitUntil: 'commit' });
  const shown = await page.waitForFunction(() => {
    const view = document.getElementById('chat-view');
    if (!view || view.classList.contains('hidden')) return false;
    if (!document.querySelector('#chat-messages .chat-row')) return false;
    return performance.now();
  }, null, { polling: 'raf', timeout: 30000 });
  const ms = await shown.jsonValue();
  // The rows may come before the bootstrap: the load ends when it is in too, so that no load
  // shares the server with the one before.
  await page.waitForFunction(() => performance.getEntriesByType('resource').some(r => r.name.includes('/api/chat/bootstrap')),
    null, { timeout: 30000 });
  const nav = await page.evaluate(() => {
    const n = performance.getEntriesByType('navigation')[0];
    const entry = name => performance.getEntriesByType('resource').filter(r => r.name.includes(name))[0] || {};
    const boot = entry('/api/chat/bootstrap'), msgs = entry('/api/chat/messages');
    return {
      drawn: window.__qvRowsDrawnAt || 0,
      html: n ? n.responseEnd : 0,
      bootstrapAsked: boot.startTime || 0, bootstrapFirstByte: boot.responseStart || 0, bootstrap: boot.responseEnd || 0,
      messagesAsked: msgs.startTime || 0, messages: msgs.responseEnd || 0
    };
  });
  return { ms, ...nav };
}

(async () => {
  const session = await open({ consoleErrors: false, failedRequests: false });
  const { page } = session;
  // When the first message row enters the pane, apart from when a frame shows it.
  await page.addInitScript(() => {
    new MutationObserver((_, obs) => {
      if (!document.querySelector('#chat-messages .chat-row')) return;
      window.__qvRowsDrawnAt = performance.now();
      obs.disconnect();
    }).observe(document, { childList: true, subtree: true });
  });
  await conclude(session, async () => {
    await signIn(page);
    await page.goto(base + '/chat', { waitUntil: 'load' });
    await page.waitForSelector('#chat-conv-list [data-conv-id]', { timeout: 30000 });
    const first = await page.$eval('#chat-conv-list [data-conv-id]', el => el.dataset.convId);
    const rows = await page.$$eval('#chat-conv-list [data-conv-id]', els => els.length);
    check(rows > 0, 'the list shows ' + rows + ' conversations; the first is ' + first);
    await loadOnce(page, first);  // warms the server's and the browser's caches
    const loads = [];
    for (let i = 0; i < runs; i++) loads.push(await loadOnce(page, first));
    await shot(page, 'chat-page-figures');
    const ms = loads.map(l => l.ms).sort((a, b) => a - b);
    const mid = key => at(loads.map(l => l[key]).sort((a, b) => a - b), 0.5);
    console.log(`/chat to the first conversation's messages on screen, ${runs} loads: ` +
      `p50 ${at(ms, 0.5).toFixed(1)} ms, p95 ${at(ms, 0.95).toFixed(1)} ms, min ${ms[0].toFixed(1)} ms, max ${ms[ms.length - 1].toFixed(1)} ms`);
    console.log(`  medians from navigation start: rows drawn ${mid('drawn').toFixed(1)} ms, page HTML ${mid('html').toFixed(1)} ms, ` +
      `/api/chat/bootstrap asked ${mid('bootstrapAsked').toFixed(1)} ms, first byte ${mid('bootstrapFirstByte').toFixed(1)} ms, ` +
      `answered ${mid('bootstrap').toFixed(1)} ms, /api/chat/messages asked ${mid('messagesAsked').toFixed(1)} ms, ` +
      `answered ${mid('messages').toFixed(1)} ms`);
  }, { clean: 'no page errors', failureShot: 'chat-page-figures-failure' });
})();
