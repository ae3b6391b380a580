// The shared request helper as the mail pages use it: a signed-out answer, a refusal with its
// status and body, and answers that are not JSON.
import test from 'node:test';
import assert from 'node:assert/strict';
import { request } from '../../../web/pages/shared/request.js';

// fetch answers with status and body text; the calls are kept.
function answer(status, text) {
  const calls = [];
  globalThis.fetch = (url, init) => { calls.push({ url, init }); return Promise.resolve(new Response(text, { status })); };
  globalThis.window = { location: { href: '/mailbox' } };
  return calls;
}

test('a JSON body goes as JSON with the headers given; FormData as it is', async () => {
  const calls = answer(200, '{"ok":1}');
  assert.deepEqual(await request('POST', '/api/x', { a: 1 }, { 'X-Y': 'z' }), { ok: 1 });
  assert.equal(calls[0].init.body, '{"a":1}');
  assert.deepEqual(calls[0].init.headers, { 'X-Y': 'z', 'Content-Type': 'application/json' });
  assert.equal(calls[0].init.credentials, 'same-origin');
  const form = new FormData();
  await request('POST', '/api/x', form);
  assert.equal(calls[1].init.body, form);
  assert.deepEqual(calls[1].init.headers, {});
  await request('POST', '/api/x', undefined, { 'Content-Type': 'application/json' });
  assert.equal(calls[2].init.body, undefined);
  assert.deepEqual(calls[2].init.headers, { 'Content-Type': 'application/json' });
});

test('a signed-out answer goes to sign-in with its text, or is a refusal when the page says so', async () => {
  const cases = [
    // opts, error text, goes to sign-in
    [undefined, 'Signed out', true],
    [{ signedOut: 'unauthorized' }, 'unauthorized', true],
    [{ signedOut: false }, 'Session expired', false],
  ];
  for (const [opts, text, redirect] of cases) {
    answer(401, '{"error":"Session expired"}');
    await assert.rejects(request('GET', '/api/x', undefined, undefined, opts), new Error(text));
    assert.equal(window.location.href, redirect ? '/login' : '/mailbox', JSON.stringify(opts));
  }
});

test("a refusal rejects with the server's text, its status and its body", async () => {
  answer(409, '{"error":"Already there","id":4}');
  const err = await request('POST', '/api/x', {}).catch(e => e);
  assert.equal(err.message, 'Already there');
  assert.equal(err.status, 409);
  assert.deepEqual(err.data, { error: 'Already there', id: 4 });
  answer(500, 'Internal Server Error');
  const plain = await request('GET', '/api/x').catch(e => e);
  assert.equal(plain.message, 'Request failed (500)');
  assert.equal(plain.data, null);
});

test('an answer that is not JSON reads as null, or as the page says', async () => {
  const cases = [
    ['', undefined, null],
    ['⭐', undefined, null],
    ['⭐', { notJSON: t => t }, '⭐'],
    ['', { notJSON: () => ({}) }, {}],
    ['null', { notJSON: () => ({}) }, null],
  ];
  for (const [text, opts, want] of cases) {
    answer(200, text);
    assert.deepEqual(await request('POST', '/api/x', undefined, undefined, opts), want, `${text} ${JSON.stringify(opts)}`);
  }
  answer(200, '<html>');
  await assert.rejects(request('GET', '/api/x', undefined, undefined, { notJSON: () => { throw new Error('not JSON'); } }), /not JSON/);
  answer(400, 'Bad');
  const err = await request('GET', '/api/x', undefined, undefined, { notJSON: () => ({}) }).catch(e => e);
  assert.deepEqual([err.message, err.status, err.data], ['Request failed (400)', 400, {}]);
});
