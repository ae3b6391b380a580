// The notes page's state: the body's groups of lines, Enter on a line, the list rows' text,
// saves and editing sessions, sharing, versions, labels and folders.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  addPerson, buildGroups, decodeRefs, folderLink, folderRows, groupAt, imageText, importOutcome, labelIdsWith,
  newestVersions, queryKeep, rawRangeFor, rowTitle, sharesOf, splitAtEnter, state, strip, takeSaved,
} from '../../../web/pages/notes/state.js';

test('the body is grouped into fences, lists, quotes, tables and single lines', () => {
  const lines = ['# Title', '- one', '  more of one', '- two', '', '> quoted', '> still', '```js', 'code', '```', '| a |', '| b |', 'end'];
  assert.deepEqual(buildGroups(lines).map((g) => [g.kind, g.start, g.end]), [
    ['line', 0, 0], ['list', 1, 3], ['line', 4, 4], ['quote', 5, 6], ['fence', 7, 9], ['table', 10, 11], ['line', 12, 12],
  ]);
  assert.deepEqual(buildGroups(['~~~', 'never closed']).map((g) => [g.kind, g.start, g.end]), [['fence', 0, 1]]);
  assert.deepEqual(buildGroups([]), []);
});

test('a click edits a fence or a table whole and any other line alone', () => {
  state.lines = ['intro', '```', 'x = 1', '```', '- a', '- b', '| h |', '| r |'];
  const cases = [[0, 0, 1], [2, 1, 3], [5, 5, 1], [7, 6, 2]];
  for (const [line, start, count] of cases) assert.deepEqual(rawRangeFor(line), { start, count }, `line ${line}`);
  assert.deepEqual(groupAt(42), { start: 42, end: 42, kind: 'line' });
});

test('Enter splits a line, continues a list and ends it on an empty item', () => {
  const cases = [
    { name: 'plain text', v: 'hello world', s: 5, end: 5, parts: ['hello', ' world'], at: 1, caret: 0 },
    { name: 'a selection is replaced', v: 'hello world', s: 2, end: 8, parts: ['he', 'rld'], at: 1, caret: 0 },
    { name: 'the end of an item', v: '- milk', s: 6, end: 6, parts: ['- milk', '- '], at: 1, caret: 'end' },
    { name: 'a numbered item counts on', v: '  9. nine', s: 9, end: 9, parts: ['  9. nine', '  10. '], at: 1, caret: 'end' },
    { name: 'a task starts unticked', v: '* [x] done', s: 10, end: 10, parts: ['* [x] done', '* [ ] '], at: 1, caret: 'end' },
    { name: 'inside an item', v: '- milk and eggs', s: 7, end: 7, parts: ['- milk ', '- and eggs'], at: 1, caret: 2 },
    { name: 'an empty item ends the list', v: '- ', s: 2, end: 2, parts: [''], at: 0, caret: 0 },
    { name: 'an empty task ends the list', v: '1. [ ] ', s: 7, end: 7, parts: [''], at: 0, caret: 0 },
  ];
  for (const c of cases) assert.deepEqual(splitAtEnter(c.v, c.s, c.end), { parts: c.parts, at: c.at, caret: c.caret }, c.name);
});

test('character references are decoded and nothing else is touched', () => {
  const cases = [
    ['a &lt;b&gt; &amp; &quot;c&quot; &apos;', 'a <b> & "c" \''],
    ['&#65;&#x1F600;', 'A😀'],
    ['&#0; &#xD800; &#1114112;', '\ufffd \ufffd \ufffd'],
    ['<b>kept</b> & alone', '<b>kept</b> & alone'],
    [null, ''],
  ];
  for (const [input, out] of cases) assert.equal(decodeRefs(input), out, String(input));
});

test('a list row shows the title, else the first line with text, and a snippet without marks', () => {
  const cases = [
    [{ title: 'Plan', body: '## Goals\n- **ship** [it](http://x)' }, { title: 'Plan', snippet: 'Goals - ship it' }],
    [{ title: '', body: '\n# First &amp; best\nrest *here*' }, { title: 'First & best', snippet: 'rest here' }],
    [{ title: '', body: '![img](a.png)' }, { title: 'Untitled', snippet: '' }],
    [{ kind: 'sheet', title: '', body: 'a,b\n1,2' }, { title: 'Untitled sheet', snippet: '' }],
  ];
  for (const [note, row] of cases) assert.deepEqual(rowTitle(note), row, JSON.stringify(note));
  assert.equal(strip('> `quote`'), 'quote');
});

test('the list link keeps label, search and folder and adds what is asked', () => {
  assert.equal(queryKeep('?label=3&q=milk&folder=2&id=9&x=1'), '/notes?label=3&q=milk&folder=2');
  assert.equal(queryKeep('?id=9', { id: 4 }), '/notes?id=4');
  assert.equal(queryKeep(''), '/notes');
  assert.equal(folderLink('?label=3&q=milk&folder=2', 5), '/notes?folder=5&label=3');
  assert.equal(folderLink('?folder=2', 0), '/notes');
});

test('a save shows in the list escaped again, and adds one version per editing session', () => {
  const note = { id: 1, title: '', body: '', version_count: 2 };
  state.note = note;
  state.sessionSaved = false;
  const escape = (s) => s.replace(/&/g, '&amp;');
  assert.equal(takeSaved(note, 'A & B', 'x < y & z', escape), true);
  assert.equal(note.title, 'A &amp; B');
  assert.equal(note.body, 'x &lt; y &amp; z');
  assert.equal(note.version_count, 3);
  assert.equal(takeSaved(note, 'A', 'again', escape), false, 'the same session refreshes its version');
  assert.equal(note.version_count, 3);
  const sheet = { id: 2, kind: 'sheet', title: '', body: '' };
  assert.equal(takeSaved(sheet, 'S', 'a<b,1', null), false, 'not the open note');
  assert.equal(sheet.body, 'a<b,1');
  assert.equal(sheet.title, 'S');
  assert.ok(!Number.isNaN(Date.parse(sheet.updated_at)));
});

test('sharing takes valid addresses once, never the owner, and everyone first', () => {
  state.email = 'Me@Example.com';
  const people = [];
  assert.equal(addPerson(people, 'not an address'), 'Enter a valid email address');
  assert.equal(addPerson(people, ' me@example.COM '), 'That’s you — you already own this note');
  assert.equal(addPerson(people, ' Bob@X.org '), '');
  assert.equal(addPerson(people, 'bob@x.org'), '');
  assert.deepEqual(people, [{ shared_with: 'bob@x.org', can_edit: false }]);
  people[0].can_edit = true;
  assert.deepEqual(sharesOf(people, true, false), [{ shared_with: '*', can_edit: false }, { shared_with: 'bob@x.org', can_edit: true }]);
  assert.deepEqual(sharesOf(people, false, true), [{ shared_with: 'bob@x.org', can_edit: true }]);
});

test('versions are listed newest first, the later id first within one instant, at most 100', () => {
  const at = (id, t) => ({ id, created_at: t });
  assert.deepEqual(newestVersions([at(1, '2026-01-01T10:00:00Z'), at(3, '2026-01-02T10:00:00Z'), at(2, '2026-01-02T10:00:00Z')]).map((v) => v.id), [3, 2, 1]);
  const many = Array.from({ length: 130 }, (_, i) => at(i + 1, new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString()));
  const shown = newestVersions(many);
  assert.equal(shown.length, 100);
  assert.equal(shown[0].id, 130);
  assert.deepEqual(newestVersions(undefined), []);
});

test('a label is switched on or off among the note\'s labels', () => {
  assert.deepEqual(labelIdsWith([1, 2], 3, true), [1, 2, 3]);
  assert.deepEqual(labelIdsWith([1, 2], 2, false), [1]);
  assert.deepEqual(labelIdsWith([1, 2], 2, true), [1, 2]);
});

test('folders are listed after All Notes by name', () => {
  const folders = [{ id: 4, name: 'Work' }, { id: 2, name: 'Home' }];
  assert.deepEqual(folderRows(folders).map((f) => f.name), ['All Notes', 'Home', 'Work']);
  assert.deepEqual(folders.map((f) => f.id), [4, 2], 'the page\'s list keeps its order');
});

test('an import tells each failure and counts what came in', () => {
  assert.deepEqual(importOutcome([{ kind: 'note' }, { kind: 'error', filename: 'a.bin', error: 'unsupported' }, { kind: 'error' }, { kind: 'sheet' }]),
    { imported: 2, failed: ['a.bin: unsupported', 'file: failed'] });
  assert.deepEqual(importOutcome(undefined), { imported: 0, failed: [] });
});

test('a pasted image\'s alt text cannot end its Markdown', () => {
  assert.equal(imageText('shot [1] (copy).png'), 'shot 1 copy.png');
  assert.equal(imageText(' [] '), 'image');
  assert.equal(imageText(undefined), 'image');
});
