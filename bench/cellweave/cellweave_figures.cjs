// The engine's figures in headless Chromium: signs in to the core at QV_PORT as QV_EMAIL, opens
// the smoke page and runs measure.js QV_RUNS times (after one warm-up round); prints one JSON
// line of figures per measure. Run by cellweave_figures, which starts the core.
'use strict';
const path = require('node:path');
const fs = require('node:fs');
const browser = require(path.join(process.env.QV_E2E_SUPPORT, 'browser.cjs'));

const runs = Math.max(1, +process.env.QV_RUNS || 5);
const measure = fs.readFileSync(path.join(__dirname, 'measure.js'), 'utf8');

(async () => {
  const session = await browser.open({ consoleErrors: true, failedRequests: false });
  await browser.conclude(session, async () => {
    const { page } = session;
    await browser.signIn(page);
    await page.goto(browser.base + '/cellweave-test', { waitUntil: 'load' });
    await page.waitForFunction(() => /^cellweave:ready/.test(document.getElementById('cw-status').textContent), null, { timeout: 30000 });
    await page.evaluate(`(${measure})(1)`);  // warm-up: caches, the JIT, the wasm compile cache
    const figures = await page.evaluate(`(${measure})(${runs})`);
    console.log('figures ' + JSON.stringify(figures));
  }, { clean: 'no page error', failureShot: 'cellweave-figures-failure' });
})();
