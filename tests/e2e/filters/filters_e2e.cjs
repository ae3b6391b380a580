// Browser checks of the filters page, in phases run by filters_e2e_test.cpp:
//   signin  — sign in (the profile keeps the cookie for the next phase);
//   filters — create a rule with a new label, toggle it, run it on the inbox, edit it, refuse an
//             incomplete form, delete it.
// Fails on console errors, page errors, CSP violations and failed requests other than routes
// of areas not built yet.
'use strict';
const path = require('node:path');
const browser = require(path.join(__dirname, '..', 'support', 'browser.cjs'));
const { base, check, signIn, runPhases } = browser;

const notLanded = [/^\/api\/desktop\/mail-config$/, /^\/static\/sounds\//, /^\/api\/sync\//,
  /^\/api\/compose\/scheduled/, /^\/static\/js\/email-contrast\.js$/];

function shot(page, name) { return browser.shot(page, name, { fullPage: true }); }
async function apiFilters(page) {
  return page.evaluate(() => fetch('/api/filters').then(r => r.json()));
}

async function signin(page) {
  await signIn(page);
  check(true, 'signed in');
}

async function filters(page) {
  await page.goto(base + '/filters', { waitUntil: 'load' });
  await page.evaluate(() => document.documentElement.classList.remove('dark'));
  check((await page.locator('h1').textContent()).trim() === 'Message Filters', 'the page is headed Message Filters');
  await page.waitForSelector('.filters-empty');
  check((await page.locator('.filters-empty').textContent()).includes('No filters yet. Create one above.'), 'an account without rules says so');
  await shot(page, 'filters-empty');

  // A new rule: two subject alternatives, a new label and mark read.
  await page.click('#filters-new');
  check(await page.locator('#filter-form').isVisible(), 'New Filter opens the form');
  await page.fill('#filter-name', 'Digests');
  const cond = page.locator('.filter-condition');
  await cond.nth(0).locator('.filter-field').selectOption('subject');
  await cond.nth(0).locator('.filter-value').fill('digest');
  await page.click('#filter-add-condition');
  await cond.nth(1).locator('.filter-field').selectOption('subject');
  await cond.nth(1).locator('.filter-value').fill('newsletter');
  const act = page.locator('.filter-action');
  const options = await act.nth(0).locator('.filter-label option').allTextContents();
  check(options.includes('Projects') && options.some(o => /^\s+Alpha$/.test(o)), 'label choices list user labels with children indented: ' + JSON.stringify(options));
  check(!options.includes('Inbox'), 'system labels are not offered');
  await act.nth(0).locator('.filter-label').selectOption('__new__');
  await act.nth(0).locator('.filter-new-label').fill('Newsletters');
  await page.click('#filter-add-action');
  await act.nth(1).locator('.filter-type').selectOption('mark_read');
  await shot(page, 'filters-form');
  await page.click('#filter-save');
  await page.waitForSelector('.filter-rule');
  const card = page.locator('.filter-rule').first();
  check((await card.locator('.filter-rule-name').textContent()) === 'Digests', 'the new rule is listed');
  check((await card.locator('.filter-rule-state').textContent()) === 'Active', 'it is active');
  check((await card.locator('.filter-rule-description').textContent()) ===
    'If (Subject contains \u201cdigest\u201d or Subject contains \u201cnewsletter\u201d) \u2192 label \u201cNewsletters\u201d, mark as read.',
    'its description joins one field\'s conditions with or');
  const labels = await page.evaluate(() => fetch('/api/labels').then(r => r.json()).then(d => Array.isArray(d) ? d : d.labels));
  check(labels.some(l => l.name === 'Newsletters' && l.color === '#6b7280'), 'the new label was created grey');
  let rules = await apiFilters(page);
  check(rules.length === 1 && rules[0].conditions.length === 2 && rules[0].actions[0].value === 'Newsletters', 'the API holds the rule as sent');
  await shot(page, 'filters-list');

  // The switch.
  await card.locator('.filter-toggle').click();
  await page.waitForFunction(() => document.querySelector('.filter-rule-state').textContent === 'Disabled');
  rules = await apiFilters(page);
  check(rules[0].is_active === false && rules[0].conditions.length === 2, 'the switch disables the rule and keeps its conditions');
  await card.locator('.filter-toggle').click();
  await page.waitForFunction(() => document.querySelector('.filter-rule-state').textContent === 'Active');
  check((await apiFilters(page))[0].is_active === true, 'and enables it again');

  // Run on the inbox: two messages seeded by the test, one of them a digest.
  await page.click('#filters-run');
  await page.waitForFunction(() => /ran on 2 inbox messages/.test(document.getElementById('filters-status').textContent));
  check(true, 'Run on Inbox reports the counts');

  // Edit.
  await card.locator('.filter-edit').click();
  check((await page.locator('#filter-form-title').textContent()) === 'Edit filter', 'Edit opens the form on the rule');
  check(await page.locator('.filter-condition').count() === 2, 'with its two conditions');
  check(await act.nth(0).locator('.filter-label').inputValue() === 'Newsletters', 'and its label chosen');
  await page.fill('#filter-name', 'Digests and newsletters');
  await page.click('#filter-save');
  await page.waitForFunction(() => document.querySelector('.filter-rule-name').textContent === 'Digests and newsletters');
  rules = await apiFilters(page);
  check(rules.length === 1 && rules[0].name === 'Digests and newsletters' && rules[0].is_active === true, 'Save rewrites the rule');

  // An incomplete form is refused on the page.
  await page.click('#filters-new');
  await page.click('#filter-save');
  check((await page.locator('#filter-error').textContent()) === 'Give the filter a name.', 'a rule needs a name');
  await page.fill('#filter-name', 'Empty');
  await page.click('#filter-save');
  check((await page.locator('#filter-error').textContent()) === 'Every condition needs a value.', 'a condition needs a value');
  await page.locator('#filter-form .filter-cancel').last().click();
  check(!(await page.locator('#filter-form').isVisible()), 'Cancel closes the form');

  // Dark theme, for the record.
  await page.evaluate(() => document.documentElement.classList.add('dark'));
  await page.waitForTimeout(300);
  await shot(page, 'filters-list-dark');
  await page.evaluate(() => document.documentElement.classList.remove('dark'));

  // Delete after confirming.
  page.once('dialog', d => d.accept());
  await card.locator('.filter-delete').click();
  await page.waitForSelector('.filters-empty');
  check((await apiFilters(page)) === null, 'Delete removes the rule');
}

runPhases({ signin, filters }, {
  notLanded,
  shotOptions: { fullPage: true },
  clean: 'no console errors, CSP violations or failed requests',
});
