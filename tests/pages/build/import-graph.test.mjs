// The bundle build's circle finder over import graphs shaped like the pages' ones.
import test from 'node:test';
import assert from 'node:assert/strict';
import { addMetafile, findCircle } from '../../../web/pages/import-graph.mjs';

const cases = [
  { name: 'no modules', graph: {}, circle: null },
  { name: 'a layered page', graph: { main: ['events', 'state'], events: ['view', 'state'], view: ['state'], state: [] }, circle: null },
  { name: 'a module shared by two pages', graph: { a: ['shared'], b: ['shared'], shared: [] }, circle: null },
  { name: 'a module importing itself', graph: { a: ['a'] }, circle: ['a', 'a'] },
  { name: 'two modules importing each other', graph: { composers: ['uploads'], uploads: ['composers'] }, circle: ['composers', 'uploads', 'composers'] },
  { name: 'a circle below the entry', graph: { main: ['list'], list: ['open'], open: ['save'], save: ['list'] }, circle: ['list', 'open', 'save', 'list'] },
  { name: 'an import of a module the graph does not list', graph: { main: ['missing'] }, circle: null },
];
for (const c of cases) {
  test(`findCircle: ${c.name}`, () => assert.deepEqual(findCircle(c.graph), c.circle));
}

test('findCircle names the same circle whatever the order the graph was written in', () => {
  const one = findCircle({ b: ['c'], c: ['a'], a: ['b'] });
  const two = findCircle({ a: ['b'], c: ['a'], b: ['c'] });
  assert.deepEqual(one, ['a', 'b', 'c', 'a']);
  assert.deepEqual(two, one);
});

test('addMetafile keeps the static imports between page modules only', () => {
  const metafile = {
    inputs: {
      'pages/chat/main.js': { imports: [
        { path: 'pages/chat/state.js', kind: 'import-statement' },
        { path: 'node_modules/x/index.js', kind: 'import-statement' },
        { path: 'pages/chat/lazy.js', kind: 'dynamic-import' },
      ] },
      'pages/chat/state.js': { imports: [] },
      'node_modules/x/index.js': { imports: [{ path: 'pages/chat/main.js', kind: 'import-statement' }] },
    },
  };
  const graph = addMetafile({ 'pages/chat/main.js': ['pages/chat/state.js'] }, metafile, 'pages/');
  assert.deepEqual(graph, { 'pages/chat/main.js': ['pages/chat/state.js'], 'pages/chat/state.js': [] });
});
