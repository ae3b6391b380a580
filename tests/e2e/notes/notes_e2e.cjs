// Browser checks of the notes page with two accounts, in phases run by notes_e2e_test.cpp:
//   signin — A and B sign in, each in a profile of its own (kept for the next phase);
//   notes  — A writes a note in the line editor: continuous typing sends one update 800 ms after
//            the last key and edits of one session add one version row; Enter continues a list
//            and ends it on an empty item; a quote line survives save and reload; two pasted
//            images land as two lines in paste order; three dropped files with one broken show
//            its error, "Imported 2, 1 failed" and reload; a note shared with everyone holding a
//            javascript: link and an <img onerror> runs nothing in B's browser; a new sheet note
//            typed in the spreadsheet engine saves as a workbook that openpyxl reads back;
//            folders are made and renamed through the prompt and a note dragged onto one moves
//            there; a label is made, assigned and taken off; the title renders as Markdown;
//            without the engine script a sheet note opens in the CSV grid and saves CSV; a save
//            that meets a network failure is retried; Backspace removes an empty line.
//            Light, dark and phone-width screenshots along the way.
// Fails on console errors, page errors, CSP violations, dialogs and failed requests other than
// the ones asked for on purpose and routes of areas not built yet.
'use strict';
const path = require('node:path');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const browser = require(path.join(__dirname, '..', 'support', 'browser.cjs'));
const accounts = require(path.join(__dirname, '..', 'support', 'accounts.cjs'));
const { base, check, out } = browser;

// Screenshots in the light theme unless asked (the account may start dark).
async function shot(page, name, dark = false) {
  await setDark(page, dark);
  await browser.shot(page, name);
}

// The hostile note's image points at "x": its request may fail, nothing else about it matters.
const notLanded = [/^\/api\/desktop\/mail-config$/, /^\/api\/sync\//, /^\/api\/compose\/scheduled/,
  /^\/api\/contacts\//, /^\/api\/saved-searches$/, /^\/x$/, /^\/static\/sounds\//];
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

const openAs = profile => accounts.openAs(profile, { watch: { notLanded }, dialogs: true });

const { signInAs } = accounts;

const signinPhase = () => accounts.signInBoth({ watch: { notLanded }, dialogs: true });

async function setDark(page, on) {
  await page.evaluate(on => {
    if (document.documentElement.classList.contains('dark') === on) return;
    document.documentElement.classList.toggle('dark', on);
    if (window.__qvCellweaveThemeSync) window.__qvCellweaveThemeSync(on ? 'dark' : 'light');
  }, on);
}
async function call(page, url, body) {
  return page.evaluate(async ({ url, body }) => {
    const r = await fetch(url, body === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    return { status: r.status, body: await r.json().catch(() => ({})) };
  }, { url, body });
}
async function noteBody(page, id) {
  const r = await call(page, '/api/notes/get?id=' + id);
  return r.body.body;
}
async function versionCount(page, id) {
  const r = await call(page, '/api/notes/versions?id=' + id);
  return (r.body.versions || []).length;
}
// The editor's raw line (a textarea) shows exactly this source.
async function rawValue(page) {
  return page.$eval('#note-body textarea', t => t.value);
}
async function waitSaved(page) {
  await page.waitForSelector('#note-status:text-is("Saved")', { timeout: 10000 });
}
function noteIdOf(page) {
  return Number(new URL(page.url()).searchParams.get('id'));
}

// Records the update requests with their times.
function recordUpdates(page) {
  const seen = [];
  page.on('request', r => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/notes/update') seen.push({ at: Date.now(), body: r.postData() });
  });
  return seen;
}

async function typingAndLists(A) {
  const page = A.page;
  await page.goto(base + '/notes', { waitUntil: 'load' });
  await page.waitForSelector('#notes-page[data-ready]');
  await shot(page, 'notes-start');
  await Promise.all([page.waitForURL(/\/notes\?id=\d+/), page.click('#notes-new-note')]);
  await page.waitForSelector('#note-editor:not(.hidden)');
  const id = noteIdOf(page);
  check(id > 0, 'New note opens the created note');
  const versionsAtStart = await versionCount(page, id);

  const updates = recordUpdates(page);
  await page.click('#note-body [data-filler]');
  await page.waitForSelector('#note-body textarea');
  await page.evaluate(() => document.addEventListener('keydown', () => { window.__qvLastKey = Date.now(); }, true));
  await page.keyboard.type('Shopping list', { delay: 90 });
  await page.waitForTimeout(2000);
  const lastKey = await page.evaluate(() => window.__qvLastKey);
  check(updates.length === 1, 'continuous typing sends one update (' + updates.length + ')');
  const after = updates[0].at - lastKey;
  check(after >= 790 && after < 1600, 'the update goes ' + after + ' ms after the last key (800 ms delay)');
  check(JSON.parse(updates[0].body).body === 'Shopping list', 'the update carries the typed line');
  await waitSaved(page);

  // Enter continues the list; Enter on an empty item ends it.
  await page.keyboard.press('Enter');
  await page.keyboard.type('- milk');
  await page.keyboard.press('Enter');
  check(await rawValue(page) === '- ', 'Enter at the end of an item opens a new item with the same marker');
  await page.keyboard.type('eggs');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  check(await rawValue(page) === '', 'Enter on an empty item turns it into an empty line');
  await page.keyboard.type('> quoted line');
  await page.keyboard.press('Escape');
  await waitSaved(page);
  check(await noteBody(page, id) === 'Shopping list\n- milk\n- eggs\n&gt; quoted line', 'the body is the typed lines, the list ended before the quote');
  check(await page.locator('#note-body ul li').count() === 2, 'the list renders with its two items');
  const sessionVersions = await versionCount(page, id);
  check(sessionVersions === versionsAtStart + 1, 'the edits of one session add one version row (' + versionsAtStart + ' → ' + sessionVersions + ')');
  await shot(page, 'notes-editor');

  // The stored "&gt;" is a ">" again after reload, and saving again keeps it one quote.
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('#note-body blockquote:has-text("quoted line")');
  await page.click('#note-body blockquote');
  check(await rawValue(page) === '> quoted line', 'the quote line opens as its source after reload');
  await page.keyboard.press('End');
  await page.keyboard.type(' again');
  await page.keyboard.press('Escape');
  await waitSaved(page);
  check(await noteBody(page, id) === 'Shopping list\n- milk\n- eggs\n&gt; quoted line again', 'the quote survives save and reload, escaped once');
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('#note-body blockquote:has-text("quoted line again")');
  check(await page.locator('#note-body blockquote').count() === 1, 'one quote after the second reload');
  return id;
}

async function pastedImages(A, id) {
  const page = A.page;
  await page.click('#note-body li:has-text("milk")');
  await page.waitForSelector('#note-body textarea');
  await page.evaluate(png => {
    const dt = new DataTransfer();
    const bytes = Uint8Array.from(atob(png), c => c.charCodeAt(0));
    dt.items.add(new File([bytes], 'first.png', { type: 'image/png' }));
    // Another picture: the store keeps one copy of equal bytes.
    dt.items.add(new File([bytes, new Uint8Array([0])], 'second (copy).png', { type: 'image/png' }));
    document.querySelector('#note-body textarea').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, PNG.toString('base64'));
  await page.waitForFunction(() => document.querySelectorAll('#note-body img').length === 2, null, { timeout: 10000 });
  await page.keyboard.press('Escape');
  await waitSaved(page);
  const lines = (await noteBody(page, id)).split('\n');
  const imgs = lines.map((l, i) => [i, /^!\[([^\]]*)\]\(\/api\/notes\/image\/(\d+)\)$/.exec(l)]).filter(x => x[1]);
  check(imgs.length === 2, 'two pasted images insert two lines');
  check(imgs[0][1][1] === 'first.png' && imgs[1][1][1] === 'second copy.png' && imgs[1][0] === imgs[0][0] + 1,
    'in paste order, named by their files: ' + imgs.map(x => x[1][0]).join(' | '));
  check(Number(imgs[0][1][2]) < Number(imgs[1][1][2]), 'uploaded one after the other');
  check(imgs[0][0] === 3, 'after the list the pasted-into line belongs to');
  await shot(page, 'notes-images');
}

async function droppedFiles(A) {
  const page = A.page;
  await page.goto(base + '/notes', { waitUntil: 'load' });
  await page.waitForSelector('#notes-page[data-ready]');
  const toasts = [];
  await page.exposeFunction('__qvToastSeen', t => toasts.push(t));
  await page.evaluate(() => {
    new MutationObserver(ms => ms.forEach(m => m.addedNodes.forEach(n => window.__qvToastSeen(n.textContent))))
      .observe(document.getElementById('toast-container'), { childList: true });
  });
  const reloaded = page.waitForEvent('load', { timeout: 15000 });
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['# Meeting agenda\n\n- budget\n- hiring\n'], 'agenda.md', { type: 'text/markdown' }));
    dt.items.add(new File(['item,cost\nvenue,1200\n'], 'costs.csv', { type: 'text/csv' }));
    dt.items.add(new File(['this is not a zip archive'], 'broken.docx', { type: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document' }));
    const target = document.getElementById('notes-list');
    for (const type of ['dragenter', 'dragover', 'drop'])
      target.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await reloaded;
  check(toasts[0] === 'Importing 3 files…', 'the import is announced: ' + toasts[0]);
  check(toasts.some(t => /^broken\.docx: .+/.test(t)), 'the broken file\'s error is shown: ' + toasts.join(' | '));
  check(toasts.indexOf('Imported 2, 1 failed') > toasts.findIndex(t => /^broken\.docx: /.test(t)), 'then "Imported 2, 1 failed"');
  await page.waitForSelector('#notes-page[data-ready]');
  await page.waitForSelector('#notes-list li:has-text("Meeting agenda")');
  // Two lines and the final line feed: three pieces.
  await page.waitForSelector('#notes-list li:has-text("3 rows")');
  await shot(page, 'notes-after-import');
}

async function sharedHostileNote(A, B) {
  const created = await call(A.page, '/api/notes/create', {
    title: 'Team *notes* <img src=x onerror=alert(2)>',
    body: 'Read [x](javascript:alert(1)) first\n\n<img src=x onerror=alert(1)>\n\n> keep this quote',
    kind: 'note'
  });
  check(created.status === 200, 'A creates the note');
  const id = created.body.id;
  await A.page.goto(base + '/notes?id=' + id, { waitUntil: 'load' });
  await A.page.waitForSelector('#note-share:not(.hidden)');
  await A.page.click('#note-share');
  await A.page.waitForSelector('#note-share-modal:not(.hidden)');
  await A.page.fill('#note-share-email', 'not an address');
  await A.page.click('#note-share-add');
  check(await A.page.textContent('#note-share-error') === 'Enter a valid email address', 'a bad address is refused');
  await A.page.fill('#note-share-email', process.env.QV_EMAIL.toUpperCase());
  await A.page.click('#note-share-add');
  check(await A.page.textContent('#note-share-error') === 'That’s you — you already own this note', 'the owner\'s own address is refused');
  await A.page.check('#note-share-everyone');
  await shot(A.page, 'notes-share-dialog');
  await A.page.click('#note-share-save');
  await A.page.waitForSelector('#note-share-modal.hidden', { state: 'attached' });
  await A.page.waitForSelector('#note-share:text-is("Shared")');

  const page = B.page;
  await page.goto(base + '/notes?id=' + id, { waitUntil: 'load' });
  await page.waitForSelector('#note-body blockquote:has-text("keep this quote")');
  await page.waitForTimeout(500);
  const localA = process.env.QV_EMAIL.split('@')[0];
  check(await page.textContent('#note-banner') === 'Read-only — shared by ' + localA, 'B reads the banner naming A');
  check(await page.isHidden('#note-delete') && await page.isHidden('#note-share') && await page.isHidden('#note-add-label'), 'B has no delete, share or label controls');
  check(await page.textContent('#note-status') === 'Read-only', 'B\'s status says read-only');
  const hostile = await page.evaluate(() => ({
    links: Array.from(document.querySelectorAll('#notes-page a[href]')).map(a => a.getAttribute('href')).filter(h => /^\s*javascript:/i.test(h)).length,
    handlers: Array.from(document.querySelectorAll('#notes-page *')).filter(e => Array.from(e.attributes).some(a => /^on/i.test(a.name))).length,
    text: document.getElementById('note-body').textContent,
    title: document.getElementById('note-title').textContent
  }));
  check(hostile.links === 0 && hostile.handlers === 0, 'no javascript: link and no event handler attribute on B\'s page');
  check(hostile.text.includes('Read x first'), 'the link keeps its text');
  check(hostile.title.includes('Team notes'), 'the title renders as Markdown: ' + hostile.title);
  await page.click('#note-body p:has-text("Read x first")');
  await page.waitForTimeout(300);
  check(await page.locator('#note-body textarea').count() === 0, 'a read-only viewer gets no raw line');
  await page.click('#note-history');
  await page.waitForSelector('#note-history-list li');
  check(await page.isHidden('#note-history-restore'), 'B may look at the history but not restore');
  await page.click('#note-history-modal [data-close]');
  await shot(page, 'notes-b-readonly');
  await setDark(page, true);
  await shot(page, 'notes-b-readonly-dark', true);
  await setDark(page, false);
}

async function sheetNote(A) {
  const page = A.page;
  await page.goto(base + '/notes', { waitUntil: 'load' });
  await Promise.all([page.waitForURL(/\/notes\?id=\d+/), page.click('#notes-new-sheet')]);
  const id = noteIdOf(page);
  await page.waitForSelector('#note-sheet iframe[title="Sheet editor"]');
  const frame = await (await page.$('#note-sheet iframe')).contentFrame();
  await frame.waitForSelector('.cw-scroller', { timeout: 30000 });
  await page.evaluate(() => {
    window.__qvStatusLog = [];
    new MutationObserver(() => window.__qvStatusLog.push(document.getElementById('note-status').textContent))
      .observe(document.getElementById('note-status'), { childList: true, characterData: true, subtree: true });
  });
  await frame.locator('.cw-scroller').click({ position: { x: 60, y: 30 } });  // A1
  await page.keyboard.type('42');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__qvStatusLog.includes('Converted + saved'), null, { timeout: 20000 });
  const log = await page.evaluate(() => window.__qvStatusLog);
  check(log.indexOf('Unsaved changes') >= 0 && log.indexOf('Unsaved changes') < log.indexOf('Converted + saved'),
    'the sheet shows "Unsaved changes", then "Converted + saved": ' + log.join(' | '));
  const body = await noteBody(page, id);
  check(body.startsWith('xlsx:b64:'), 'the sheet note is stored as xlsx:b64:');
  const file = path.join(out, 'sheet-note.xlsx');
  fs.writeFileSync(file, Buffer.from(body.slice(9), 'base64'));
  const a1 = execFileSync('/usr/bin/python3', ['-c',
    'import sys, openpyxl; print(openpyxl.load_workbook(sys.argv[1]).active["A1"].value)', file]).toString().trim();
  check(a1 === '42', 'openpyxl reads the typed value back: ' + a1);
  await page.click('#note-history');
  await page.waitForSelector('#note-history-preview td:has-text("42")', { timeout: 10000 });
  check(true, 'the history previews the workbook version as a table');
  await page.click('#note-history-modal [data-close]');
  await shot(page, 'notes-sheet');
  await setDark(page, true);
  await page.waitForTimeout(800);
  await shot(page, 'notes-sheet-dark', true);
  await setDark(page, false);
}

async function foldersLabelsAndTitles(A) {
  const page = A.page;
  await page.goto(base + '/notes', { waitUntil: 'load' });
  await page.waitForSelector('#notes-page[data-ready]');

  // A folder from the name prompt, renamed through its options.
  await page.click('#notes-new-folder');
  await page.waitForSelector('#folder-prompt-modal:not(.hidden)');
  check(await page.textContent('#folder-prompt-title') === 'New folder', 'the prompt asks for a new folder');
  await page.fill('#folder-prompt-name', '  Projects ');
  await Promise.all([page.waitForEvent('load'), page.press('#folder-prompt-name', 'Enter')]);
  await page.waitForSelector('.qv-folder-row:has-text("Projects")');
  await page.hover('.qv-folder-row:has-text("Projects")');
  await page.click('.qv-folder-row:has-text("Projects") button[aria-label^="Options"]');
  await page.click('.qv-folder-row:has-text("Projects") button:has-text("Rename…")');
  check(await page.textContent('#folder-prompt-title') === 'Rename folder' && await page.inputValue('#folder-prompt-name') === 'Projects',
    'the rename prompt holds the current name');
  await page.fill('#folder-prompt-name', 'Projects 2026');
  await Promise.all([page.waitForEvent('load'), page.click('#folder-prompt-save')]);
  await page.waitForSelector('.qv-folder-row:has-text("Projects 2026")');

  // A note dragged onto the folder moves there.
  await page.waitForSelector('#notes-page[data-ready]');
  const reloaded = page.waitForEvent('load', { timeout: 15000 });
  await page.dragAndDrop('#notes-list li:has-text("Meeting agenda")', '.qv-folder-row:has-text("Projects 2026")');
  await page.waitForSelector('#toast-container :text-is("Moved")', { timeout: 5000 });
  await reloaded;
  await page.click('.qv-folder-row:has-text("Projects 2026")');
  await page.waitForURL(/folder=\d+/);
  await page.waitForSelector('#notes-page[data-ready]');
  const rows = await page.locator('#notes-list li').allTextContents();
  check(rows.length === 1 && rows[0].includes('Meeting agenda'), 'the folder lists the moved note');
  check(await page.isVisible('.qv-folder-row.qv-current:has-text("Projects 2026")'), 'the folder row is highlighted');

  // A label made in the sidebar's dialog, assigned and taken off again.
  await page.click('#sidebar button:has-text("+ Create label")');
  await page.waitForSelector('#note-label-modal:not(.hidden)');
  await page.click('#note-label-create');
  check(await page.textContent('#note-label-error') === 'Name required', 'a label needs a name');
  await page.fill('#note-label-name', 'Work');
  await page.click('#note-label-swatches button[aria-label="#22c55e"]');
  await shot(page, 'notes-label-dialog');
  await Promise.all([page.waitForEvent('load'), page.click('#note-label-create')]);
  await page.waitForSelector('#notes-page[data-ready]');
  await page.click('#notes-list li:has-text("Meeting agenda")');
  await page.click('#note-add-label');
  await page.waitForSelector('#note-assign-modal:not(.hidden)');
  await page.check('#note-assign-list label:has-text("Work") input');
  await page.waitForSelector('#note-labels :text-is("Work")');
  await page.click('#note-assign-modal [data-close]');
  await page.waitForSelector('#notes-list li:has-text("Meeting agenda") :text-is("Work")');
  const colour = await page.$eval('#note-labels button', b => [b.style.color, b.style.backgroundColor]);
  check(colour[0] === 'rgb(34, 197, 94)' && /rgba\(34, 197, 94, 0\.12/.test(colour[1]), 'the chip is in the label colour over its 12 % tint: ' + colour);
  await shot(page, 'notes-labels');
  await page.click('#note-labels button:has-text("Work")');
  await page.waitForFunction(() => document.querySelectorAll('#note-labels button').length === 0);
  const agendaID = await page.getAttribute('#notes-list li.qv-current', 'data-id');
  const stored = await call(page, '/api/notes/get?id=' + agendaID);
  check(!stored.body.labels, 'clicking the chip takes the label off');

  // The title: click, type, Enter.
  await page.click('#note-title');
  await page.fill('#note-title-input', 'Agenda for **Monday**');
  await page.press('#note-title-input', 'Enter');
  await waitSaved(page);
  check(await page.innerHTML('#note-title') === 'Agenda for <strong>Monday</strong>', 'the title renders as Markdown');
  check(await page.textContent('#notes-list li.qv-current p') === 'Agenda for Monday', 'the list shows the stripped title');
}

// Without the engine script, a sheet note opens in the CSV grid and saves CSV 800 ms after a change.
async function sheetGridFallback(A) {
  const page = await A.ctx.newPage();
  await browser.watch(page, A.problems, { notLanded });
  await page.route(/\/static\/js\/cellweave-host\.js/, r => r.abort());
  try {
    const created = await call(A.page, '/api/notes/create', { title: 'Grid', body: 'name,qty\nbolts,40\n', kind: 'sheet' });
    const updates = recordUpdates(page);
    await page.goto(base + '/notes?id=' + created.body.id, { waitUntil: 'load' });
    await page.waitForSelector('#note-sheet .qv-sheet-grid');
    check(await page.inputValue('#note-sheet input[aria-label="A2"]') === 'bolts', 'the grid shows the CSV cells');
    await page.fill('#note-sheet input[aria-label="B3"]', '7, spare');
    await waitSaved(page);
    check(updates.length === 1, 'one save after the change');
    check(JSON.parse(updates[0].body).body === 'name,qty\nbolts,40\n,"7, spare"\n', 'the grid saves CSV: ' + updates[0].body);
    await shot(page, 'notes-sheet-grid');
  } finally {
    await page.close();
  }
}

// A save that meets a network failure says so and goes again 3 s later; Backspace on an empty
// line removes it and continues at the end of the line before.
async function retryAndBackspace(A, id) {
  const page = A.page;
  await page.goto(base + '/notes?id=' + id, { waitUntil: 'load' });
  await page.waitForSelector('#note-body blockquote');
  let refused = 0;
  await page.route(/\/api\/notes\/update$/, r => { if (refused++ === 0) r.abort(); else r.continue(); });
  await page.click('#note-body [data-filler]');
  await page.keyboard.type('tail');
  await page.waitForSelector('#note-status:text-is("Save failed — retrying")', { timeout: 5000 });
  await waitSaved(page);
  check(refused === 2 && (await noteBody(page, id)).endsWith('again\ntail'), 'the save after a network failure lands on the retry');
  await page.unroute(/\/api\/notes\/update$/);
  for (let i = 0; i < 4; i++) await page.keyboard.press('Backspace');
  check(await rawValue(page) === '', 'the line is empty');
  await page.keyboard.press('Backspace');
  check(await rawValue(page) === '> quoted line again', 'Backspace on the empty line removes it and opens the line before');
  check(await page.$eval('#note-body textarea', t => t.selectionStart === t.value.length), 'with the caret at its end');
  await page.keyboard.press('Escape');
  await waitSaved(page);
  check((await noteBody(page, id)).endsWith('&gt; quoted line again'), 'the removed line is gone from the body');
}

async function looks(A) {
  const page = A.page;
  await page.goto(base + '/notes', { waitUntil: 'load' });
  await page.waitForSelector('#notes-page[data-ready]');
  await page.click('#notes-list li:has-text("Shopping list")');
  await page.waitForSelector('#note-body blockquote');
  await setDark(page, true);
  await shot(page, 'notes-editor-dark', true);
  await page.click('#note-history');
  await page.waitForSelector('#note-history-list li button');
  await shot(page, 'notes-history-dark', true);
  await page.click('#note-history-modal [data-close]');
  await setDark(page, false);
  await page.setViewportSize({ width: 390, height: 780 });
  await page.goto(base + '/notes', { waitUntil: 'load' });
  await page.waitForSelector('#notes-page[data-ready]');
  check(await page.isHidden('#note-editor'), 'the phone layout opens no note at first');
  await shot(page, 'notes-phone-list');
  await page.click('#notes-list li:has-text("Shopping list")');
  await page.waitForSelector('#note-body blockquote');
  check(await page.isHidden('#notes-list-col'), 'a note fills the phone screen');
  await shot(page, 'notes-phone-note');
  await page.click('#note-back');
  check(await page.isVisible('#notes-list'), 'the back button returns to the list');
  await page.click('#notes-list li:has-text("costs")');
  await page.waitForSelector('#note-sheet td:has-text("venue")');
  check(await page.isVisible('text=Read-only view — edit on the web app'), 'a sheet note on the phone shows the read-only preview');
  await shot(page, 'notes-phone-sheet');
  await page.setViewportSize({ width: 1280, height: 800 });
}

async function notesPhase() {
  const A = await openAs(process.env.QV_PROFILE);
  const B = await openAs(process.env.QV_PROFILE_B);
  await accounts.concludeBoth(A, B, { failureShot: 'failure-notes', clean: 'both pages clean: no dialog, no CSP violation, no error' }, async () => {
    const id = await typingAndLists(A);
    await pastedImages(A, id);
    await droppedFiles(A);
    await sharedHostileNote(A, B);
    await sheetNote(A);
    await sheetGridFallback(A);
    await foldersLabelsAndTitles(A);
    await retryAndBackspace(A, id);
    await looks(A);
  });
}

browser.runOwnPhases({ signin: signinPhase, notes: notesPhase });
