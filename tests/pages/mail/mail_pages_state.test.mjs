// The smaller mail scripts' rules: the message view, the view-wide actions, the outbox, the
// settings and the delegations.
process.env.TZ = 'UTC';
import test from 'node:test';
import assert from 'node:assert/strict';
import { neighborURL, actionRequest, starredAfter, rsvpAnswer, rsvpToast } from '../../../web/pages/mail/message-detail/state.js';
import { bulkAllRequest, bulkDoneText, viewTool, markAllReadPath } from '../../../web/pages/mail/mail-actions/state.js';
import { hoursFromNow, futureTime, outboxCount } from '../../../web/pages/mail/outbox/state.js';
import { normaliseTypes, storedScope, signatureTag, signatureKeepsAttribute } from '../../../web/pages/mail/settings/state.js';
import { splitDelegations, permissionTitle } from '../../../web/pages/mail/delegates/state.js';
import { withParam, plural } from '../../../web/pages/mail/shared/state.js';

test('the next message opens in the same list', () => {
  assert.equal(neighborURL('/mailbox/a@x.org/inbox/41', '?q=x', 42), '/mailbox/a@x.org/inbox/42?q=x');
});

test('one message takes the single route, several the bulk one', () => {
  assert.deepEqual(actionRequest('archive', [7]), { path: '/api/messages/archive?id=7' });
  assert.deepEqual(actionRequest('delete', [7, 8]), { path: '/api/messages/bulk/delete', body: { message_ids: [7, 8] } });
});

test("the star follows the server's glyph, else flips", () => {
  const cases = [['⭐', '☆', true], [' ☆\n', '⭐', false], [{}, '☆', true], [null, ' ⭐ ', false]];
  for (const [answer, shown, want] of cases) assert.equal(starredAfter(answer, shown), want, `${JSON.stringify(answer)} ${shown}`);
});

test("an invitation answer that is not an object is a bad response", () => {
  assert.deepEqual(rsvpAnswer('{"reply_sent":true}'), { reply_sent: true });
  for (const text of ['', 'oops', 'null', '3']) assert.deepEqual(rsvpAnswer(text), { error: 'Bad response' }, text);
  assert.deepEqual(rsvpToast({ reply_sent: true }), { text: 'Response sent to organizer' });
  assert.deepEqual(rsvpToast({}), { text: 'Response recorded' });
  assert.deepEqual(rsvpToast({ reply_error: 'smtp down' }),
    { text: 'Response recorded \u2014 but the reply email to the organizer failed to send: smtp down', kind: 'error' });
});

test('view-wide actions and what their answers say', () => {
  assert.deepEqual(bulkAllRequest('unread', [1], { x: 1 }), { path: '/api/messages/bulk/read', body: { message_ids: [1], is_read: false, x: 1 } });
  assert.deepEqual(bulkAllRequest('archive', [1, 2]), { path: '/api/messages/bulk/archive', body: { message_ids: [1, 2] } });
  assert.equal(bulkAllRequest('add-label', [1]), null);
  const cases = [[{ archived: 70 }, '70 messages updated'], [{ deleted: 1 }, '1 message updated'], [{ updated: 0 }, ''], [null, '']];
  for (const [d, want] of cases) assert.equal(bulkDoneText(d), want, JSON.stringify(d));
  assert.equal(markAllReadPath('my label', undefined), '/api/mailbox/mark-all-read?label=my%20label&read=true');
  assert.equal(markAllReadPath('inbox', false), '/api/mailbox/mark-all-read?label=inbox&read=false');
});

test('the trash and spam views offer their tool, never in a search', () => {
  assert.deepEqual(viewTool('trash', ''), ['Empty trash', 'trash']);
  assert.deepEqual(viewTool('spam', ''), ['Move all to trash', 'spam']);
  assert.equal(viewTool('inbox', ''), null);
  assert.equal(viewTool('trash', 'from:bob'), null);
});

test('rescheduling offers full hours ahead and takes only a future time', () => {
  const now = Date.parse('2026-03-01T12:34:56Z');
  assert.equal(hoursFromNow(now, 1).toISOString(), '2026-03-01T13:00:00.000Z');
  assert.equal(hoursFromNow(now, 24).toISOString(), '2026-03-02T12:00:00.000Z');
  assert.equal(futureTime('not a date', now), null);
  assert.equal(futureTime(new Date(now).toISOString(), now), null);
  assert.equal(futureTime(new Date(now + 60000).toISOString(), now).getTime(), now + 60000);
});

test('the outbox counter hides at none', () => {
  assert.deepEqual(outboxCount([1, 2]), { text: '2', hidden: false });
  assert.deepEqual(outboxCount([]), { text: '0', hidden: true });
  assert.deepEqual(outboxCount({ error: 'x' }), { text: '0', hidden: true });
});

test('upload types are stored as plain extensions, once each', () => {
  const cases = [['*', '*'], [' * ', '*'], ['.PDF, docx;.pdf  png', 'pdf,docx,png'], ['..tar.gz', 'targz'], ['', ''], ['*, pdf', 'pdf']];
  for (const [v, want] of cases) assert.equal(normaliseTypes(v), want, v);
  assert.equal(storedScope('dm'), 'dm');
  assert.equal(storedScope('everyone'), '');
});

test('delegations split into given and received, the address compared without case', () => {
  const list = [
    { delegator_email: 'Me@x.org', delegate_email: 'a@x.org' },
    { delegator_email: 'boss@x.org', delegate_email: 'me@x.org' },
    { delegate_email: 'b@x.org' },
  ];
  const got = splitDelegations(list, 'me@x.org');
  assert.deepEqual(got.given.map(d => d.delegate_email), ['a@x.org']);
  assert.deepEqual(got.received.map(d => d.delegate_email), ['me@x.org', 'b@x.org']);
  assert.deepEqual(splitDelegations(null, 'me@x.org'), { given: [], received: [] });
  assert.equal(permissionTitle('send'), 'Send');
  assert.equal(permissionTitle('admin'), 'admin');
});

test('query parameters and counts in words', () => {
  assert.equal(withParam('/api/x', 'email=a'), '/api/x?email=a');
  assert.equal(withParam('/api/x?id=1', 'email=a'), '/api/x?id=1&email=a');
  assert.equal(plural(1, 'message', 'messages'), '1 message');
  assert.equal(plural(0, 'message', 'messages'), '0 messages');
});

test('a signature keeps simple formatting, unwraps other elements and drops script-like ones', () => {
  const cases = [['B', 'keep'], ['A', 'keep'], ['SPAN', 'keep'], ['TABLE', 'unwrap'], ['IMG', 'unwrap'], ['FONT', 'unwrap'],
    ['SCRIPT', 'drop'], ['STYLE', 'drop'], ['IFRAME', 'drop'], ['OBJECT', 'drop'], ['EMBED', 'drop']];
  for (const [tag, want] of cases) assert.equal(signatureTag(tag), want, tag);
});

test("a signature keeps only a link's http(s) or mailto address", () => {
  const cases = [
    ['A', 'href', 'https://example.org', true], ['A', 'href', ' MAILTO:a@example.org', true], ['A', 'href', 'http://x', true],
    ['A', 'href', 'javascript:alert(1)', false], ['A', 'href', 'data:text/html,x', false], ['A', 'onclick', 'https://x', false],
    ['A', 'style', 'color:red', false], ['SPAN', 'href', 'https://example.org', false],
  ];
  for (const [tag, name, value, want] of cases) assert.equal(signatureKeepsAttribute(tag, name, value), want, tag + ' ' + name + '=' + value);
});
