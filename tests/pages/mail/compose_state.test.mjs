// The draft's rules: recipients, reply-all's Cc, the quote's header line, sizes, the time a
// scheduled message may go, and whether the person typed anything.
process.env.TZ = 'UTC';
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  lastPart, pickInto, normalizeRecipients, addrList, replyAllCc, quoteDate, replyFields, forwardFields, formatSize,
  scheduleProblem, hoursAhead, draftSnapshot, draftChanged
} from '../../../web/pages/mail/compose/state.js';
import { localValue } from '../../../web/pages/mail/shared/state.js';

test('the address being typed is the part after the last comma', () => {
  const cases = [['bo', 'bo'], ['a@x.org, bo', 'bo'], ['a@x.org,  ', ''], ['', '']];
  for (const [v, want] of cases) assert.equal(lastPart(v), want, v);
});

test('a picked suggestion replaces the part being typed and leaves room for the next', () => {
  assert.equal(pickInto('bo', 'bob@x.org'), 'bob@x.org, ');
  assert.equal(pickInto('a@x.org, bo', 'bob@x.org'), 'a@x.org, bob@x.org, ');
  assert.equal(pickInto('a@x.org,bo', 'bob@x.org'), 'a@x.org, bob@x.org, ');
});

test('recipients go out trimmed, without empty entries', () => {
  const cases = [['a@x.org, b@x.org, ', 'a@x.org, b@x.org'], [' ,, a@x.org ,', 'a@x.org'], ['', '']];
  for (const [v, want] of cases) assert.equal(normalizeRecipients(v), want, v);
});

test('stored address lists are lists or their JSON; anything else is none', () => {
  const list = [{ address: 'a@x.org' }];
  const cases = [[list, list], [JSON.stringify(list), list], ['not json', []], ['{"a":1}', []], [null, []], ['', []]];
  for (const [v, want] of cases) assert.deepEqual(addrList(v), want, String(v));
});

test("reply-all copies the original's To and Cc once, without the sender, the reply-to and the account", () => {
  const m = {
    from_address: 'Boss@x.org', reply_to: 'list@x.org',
    to_address: JSON.stringify([{ address: 'me@x.org' }, { address: 'ann@x.org' }, { Address: 'ANN@x.org' }, { address: 'boss@x.org' }]),
    cc_address: [{ address: ' carl@x.org ' }, { address: 'list@x.org' }, {}, null],
  };
  assert.deepEqual(replyAllCc(m, 'Me@x.org'), ['ann@x.org', 'carl@x.org']);
  assert.deepEqual(replyAllCc({}, ''), []);
});

test("the quote's header line shows the original's date, else its arrival, else nothing", () => {
  const say = m => quoteDate(m).replace(/\s/g, ' ');
  assert.equal(say({ date: { Valid: true, Time: '2026-01-05T09:05:00Z' } }), 'January 5, 2026 at 9:05 AM');
  assert.equal(say({ date: { Valid: false }, internal_date: { Valid: true, Time: '2025-12-31T23:59:00Z' } }), 'December 31, 2025 at 11:59 PM');
  assert.equal(quoteDate({}), '');
  assert.equal(quoteDate({ date: { Valid: true, Time: 'garbage' } }), '');
});

test('a reply answers the reply-to address, a forward names the sender', () => {
  assert.deepEqual(replyFields({ from_address: 'a@x.org', reply_to: 'r@x.org', subject: 'Hi', from_name: 'Ann' }),
    { to: 'r@x.org', subject: 'Re: Hi', sender: 'Ann' });
  assert.deepEqual(replyFields({ from_address: 'a@x.org' }), { to: 'a@x.org', subject: 'Re: ', sender: 'a@x.org' });
  assert.deepEqual(forwardFields({ from_address: 'a@x.org', from_name: 'Ann', subject: 'Hi' }), { subject: 'Fwd: Hi', from: 'Ann <a@x.org>' });
  assert.deepEqual(forwardFields({}), { subject: 'Fwd: ', from: '<>' });
});

test('file sizes in B, KB and MB', () => {
  const cases = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1048576, '1.0 MB'], [5 * 1048576 + 104858, '5.1 MB']];
  for (const [n, want] of cases) assert.equal(formatSize(n), want, String(n));
});

test('a scheduled time must be given, valid and in the future', () => {
  const now = Date.parse('2026-03-01T12:00:00Z');
  const cases = [
    ['', 'Please pick a date and time'], ['not a date', 'Invalid date/time'],
    ['2026-03-01T12:00', 'Schedule time must be in the future'], ['2026-03-01T11:00', 'Schedule time must be in the future'],
    ['2026-03-01T12:01', ''],
  ];
  for (const [v, want] of cases) assert.equal(scheduleProblem(v, now), want, v);
});

test('the picker shows local time to the minute; quick choices are hours ahead', () => {
  assert.equal(localValue(new Date(2026, 0, 5, 9, 7, 59)), '2026-01-05T09:07');
  assert.equal(localValue(new Date(2026, 10, 25, 23, 30)), '2026-11-25T23:30');
  const now = Date.parse('2026-03-01T12:34:00Z');
  assert.equal(hoursAhead(now, 1).toISOString(), '2026-03-01T13:34:00.000Z');
  assert.equal(hoursAhead(now, 24).toISOString(), '2026-03-02T12:34:00.000Z');
});

test('a draft counts as typed when a field or the files differ from how the page offered it', () => {
  const pdf = { name: 'a.pdf' }, txt = { name: 'b.txt' };
  const offered = draftSnapshot({ to: 'rita@example.org', subject: 'Re: Plan', body: 'On May 4, Rita wrote:', files: [pdf] });
  const cases = [
    [{}, true, 'everything cleared'],
    [{ subject: 'Re: Plan ' }, false, 'blanks around a field are nothing typed'],
    [{ body: 'Thanks!\nOn May 4, Rita wrote:' }, true, 'a line above the quote'],
    [{ cc: 'tom@example.org' }, true, 'a Cc added'],
    [{ bcc: '   ' }, false, 'blanks alone in Bcc'],
    [{ files: [pdf, txt] }, true, 'a file added'],
    [{ files: [] }, true, "the offered file removed"],
    [{ files: [txt] }, true, 'a file swapped for another of the same count'],
  ];
  const same = { to: 'rita@example.org', subject: 'Re: Plan', body: 'On May 4, Rita wrote:', files: [pdf] };
  assert.equal(draftChanged(offered, draftSnapshot(same)), false, 'as offered');
  for (const [change, want, why] of cases) {
    const now = change && Object.keys(change).length ? { ...same, ...change } : {};
    assert.equal(draftChanged(offered, draftSnapshot(now)), want, why);
  }
});

test('before the page offered its draft nothing counts as typed', () => {
  assert.equal(draftChanged(null, draftSnapshot({ subject: 'typed early' })), false);
});

test('a snapshot keeps its own list of files', () => {
  const files = [{ name: 'a' }];
  const snap = draftSnapshot({ files });
  files.push({ name: 'b' });
  assert.equal(snap.files.length, 1);
});
