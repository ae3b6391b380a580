// The files page's and the file viewer's state: names, sizes, the filter, the folder tree,
// uploads' outcomes, conversions, and the viewer's lease, links and sheet saves.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  accessByPerson, convertKind, displayName, folderTitle, iconKind, shownFiles, size, state, treeRows, uploadOutcome,
} from '../../../web/pages/files/state.js';
import { holderName, looksLikeHTML, peersText, renewEvery, safeLink, sheet, sheetUpdate } from '../../../web/pages/files/viewer-state.js';

test('an upload shows with its extension, a document or sheet by its name', () => {
  assert.equal(displayName({ kind: 'file', name: 'report', ext: 'pdf' }), 'report.pdf');
  assert.equal(displayName({ kind: 'file', name: 'README', ext: '' }), 'README');
  assert.equal(displayName({ kind: 'doc', name: 'Plan', ext: 'md' }), 'Plan');
});

test('sizes read in B, KB (one decimal under 10 KB) and MB', () => {
  const cases = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [10239, '10.0 KB'], [10240, '10 KB'], [1048575, '1024 KB'], [1048576, '1.0 MB'], [5347737, '5.1 MB']];
  for (const [n, text] of cases) assert.equal(size(n), text, String(n));
});

test('kinds pick the icon, and only an owner\'s text or table uploads convert', () => {
  assert.deepEqual([{ kind: 'sheet' }, { kind: 'file', content_type: 'image/png' }, { kind: 'file', ext: 'pdf' }, { kind: 'file', ext: 'zip' }].map(iconKind), ['sheet', 'image', 'pdf', 'file']);
  const cases = [
    [{ kind: 'file', is_owner: true, ext: 'md' }, 'doc'], [{ kind: 'file', is_owner: true, ext: 'docx' }, 'doc'],
    [{ kind: 'file', is_owner: true, ext: 'csv' }, 'sheet'], [{ kind: 'file', is_owner: true, ext: 'pdf' }, ''],
    [{ kind: 'file', is_owner: false, ext: 'md' }, ''], [{ kind: 'doc', is_owner: true, ext: 'md' }, ''],
  ];
  for (const [f, kind] of cases) assert.equal(convertKind(f), kind, JSON.stringify(f));
});

test('the filter matches the shown name in any case, and the title names the folder', () => {
  state.files = [{ kind: 'file', name: 'Budget', ext: 'XLSX' }, { kind: 'doc', name: 'Notes' }, { kind: 'file', name: 'x', ext: 'xlsx' }];
  state.folders = [{ id: 3, name: 'Taxes' }];
  assert.deepEqual(shownFiles(' xlsx ').map(displayName), ['Budget.XLSX', 'x.xlsx']);
  assert.equal(shownFiles('').length, 3);
  state.folder = 3;
  assert.equal(folderTitle(), 'Taxes');
  state.folder = 9;
  assert.equal(folderTitle(), 'All files');
});

test('the folder tree nests folders by name under their parents; an orphan shows at the top', () => {
  state.folders = [
    { id: 1, name: 'Work', file_count: 2 }, { id: 2, name: 'Archive', file_count: 0 },
    { id: 3, name: 'b', parent_id: 1 }, { id: 4, name: 'a', parent_id: 1 }, { id: 5, name: 'deep', parent_id: 4 },
    { id: 6, name: 'Lost', parent_id: 99 }, { id: 7, name: 'in lost', parent_id: 6 },
  ];
  assert.deepEqual(treeRows().map((r) => [r.name, r.depth]), [
    ['All files', 0], ['Archive', 1], ['Work', 1], ['a', 2], ['deep', 3], ['b', 2], ['Lost', 1], ['in lost', 2],
  ]);
  state.folders = [];
  assert.deepEqual(treeRows(), [{ id: 0, name: 'All files', depth: 0, count: 0 }]);
});

test('an upload tells each file\'s outcome and how many came in', () => {
  assert.deepEqual(uploadOutcome([{ filename: 'a.txt' }, { filename: 'b.exe', error: 'not allowed' }]), {
    ok: 1, total: 2, lines: [{ error: false, text: '✓ a.txt' }, { error: true, text: '✕ b.exe — not allowed' }],
  });
  assert.deepEqual(uploadOutcome(undefined), { ok: 0, total: 0, lines: [] });
});

test('share answers give each person\'s access', () => {
  assert.deepEqual(accessByPerson([{ shared_with: 'a@x', can_edit: true }, { shared_with: 'b@x', can_edit: false }]), { 'a@x': 'edit', 'b@x': 'read' });
  assert.deepEqual(accessByPerson(undefined), {});
});

test('the viewer names the lease holder by the address\'s local part', () => {
  assert.equal(holderName('anna@example.org'), 'anna');
  assert.equal(holderName('@odd'), '@odd');
  assert.equal(holderName(''), 'someone else');
  assert.equal(holderName(undefined), 'someone else');
});

test('the toolbar inserts web and mail links only', () => {
  const cases = [['https://x.org', 'https://x.org'], [' MAILTO:a@x ', 'MAILTO:a@x'], ['x.org/a', 'https://x.org/a'], ['javascript:alert(1)', ''], ['data:text/html,x', ''], ['', ''], [null, '']];
  for (const [url, out] of cases) assert.equal(safeLink(url), out, String(url));
});

test('a body with markup is HTML, any other is Markdown', () => {
  assert.equal(looksLikeHTML('<p>x</p>'), true);
  assert.equal(looksLikeHTML('<!-- c -->'), true);
  assert.equal(looksLikeHTML('a < b and c > d'), false);
  assert.equal(looksLikeHTML('# Title'), false);
});

test('the lease is renewed 2 s before the heartbeat, at least every 5 s', () => {
  assert.equal(renewEvery(15000), 13000);
  assert.equal(renewEvery(undefined), 13000);
  assert.equal(renewEvery(4000), 5000);
});

test('a sheet save carries the relay\'s log position once', () => {
  sheet.seq = 42;
  const first = sheetUpdate(7, 'Budget', new Uint8Array([80, 75, 3, 4]));
  assert.deepEqual(first, { id: 7, name: 'Budget', body: 'xlsx:b64:UEsDBA==', encoding: 'xlsx', relay_seq: 42 });
  assert.equal('relay_seq' in sheetUpdate(7, 'Budget', new Uint8Array([1])), false);
  sheet.seq = 0;
  assert.equal(sheetUpdate(7, 'B', [1]).relay_seq, 0, 'position 0 is a position');
});

test('the editing count shows only when others edit too', () => {
  assert.equal(peersText(['a', 'b', 'c']), '3 editing');
  assert.equal(peersText(['a']), '');
  assert.equal(peersText(null), '');
});
