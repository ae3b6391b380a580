// The pages' one request helper: what it sends, and how each page's wording of a refusal,
// a sign-out and an answer that is not JSON comes out.
import test from 'node:test';
import assert from 'node:assert/strict';
import { HTTP_WORDING, request } from '../../../web/pages/shared/request.js';

let sent;
function answer(status, text) {
  sent = null;
  globalThis.window = { location: { href: '/notes' } };
  globalThis.fetch = async (url, init) => { sent = { url, init }; return new Response(text, { status }); };
}

test('a JSON body goes with its type and the given headers; nothing is cached', async () => {
  answer(200, '{"ok":true}');
  assert.deepEqual(await request('POST', '/api/x', { a: 1 }, { 'X-Transfer-Data': 'true' }), { ok: true });
  assert.equal(sent.url, '/api/x');
  assert.deepEqual(sent.init, {
    method: 'POST', credentials: 'same-origin', cache: 'no-store',
    headers: { 'X-Transfer-Data': 'true', 'Content-Type': 'application/json' }, body: '{"a":1}',
  });
});

test('a form goes as it is and a bodiless call sends no body', async () => {
  answer(200, '{}');
  const form = new FormData();
  form.append('file', new Blob(['x']), 'x.txt');
  await request('POST', '/api/upload', form);
  assert.equal(sent.init.body, form);
  assert.deepEqual(sent.init.headers, {});
  await request('GET', '/api/y');
  assert.equal('body' in sent.init, false);
});

const cases = [
  { name: 'refusal with the server\'s text', status: 400, text: '{"error":"Name taken"}', message: 'Name taken', http: 'Name taken' },
  { name: 'refusal without text', status: 503, text: 'busy', message: 'Request failed (503)', http: 'HTTP 503' },
  { name: 'refusal with an empty JSON body', status: 500, text: '{}', message: 'Request failed (500)', http: 'HTTP 500' },
];
for (const c of cases) {
  test(`a ${c.name} rejects with the page's wording, its status and the answer`, async () => {
    answer(c.status, c.text);
    const plain = await request('GET', '/api/z').catch((e) => e);
    assert.equal(plain.message, c.message);
    assert.equal(plain.status, c.status);
    const http = await request('GET', '/api/z', undefined, undefined, HTTP_WORDING).catch((e) => e);
    assert.equal(http.message, c.http);
    assert.equal(http.status, c.status);
  });
}

test('a page that words a refusal without text as nothing gets an empty message', async () => {
  answer(404, '');
  const err = await request('GET', '/api/z', undefined, undefined, { failText: () => '' }).catch((e) => e);
  assert.equal(err.message, '');
  assert.equal(err.status, 404);
});

test('a signed-out answer goes to the sign-in page and rejects', async () => {
  answer(401, '{"error":"no session"}');
  const err = await request('GET', '/api/z').catch((e) => e);
  assert.equal(window.location.href, '/login');
  assert.equal(err.message, 'Signed out');
  answer(401, '');
  assert.equal((await request('GET', '/api/z', undefined, undefined, HTTP_WORDING).catch((e) => e)).message, 'signed out');
});

test('an answer that is not JSON is null, or a fresh {} for the pages that ask for it', async () => {
  answer(200, '');
  assert.equal(await request('GET', '/api/z'), null);
  const one = await request('GET', '/api/z', undefined, undefined, HTTP_WORDING);
  const two = await request('GET', '/api/z', undefined, undefined, HTTP_WORDING);
  assert.deepEqual(one, {});
  assert.notEqual(one, two);
  answer(200, 'null');
  assert.equal(await request('GET', '/api/z', undefined, undefined, HTTP_WORDING), null, 'a JSON null stays null');
});
