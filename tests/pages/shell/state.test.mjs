// The shell's pure logic: badges, the mail search's address, the chat viewing stamp and when a
// live event counts or notifies.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  badgeNumber, badgeText, chatNotificationTitle, chatNotifies, countsAsNewMail, mailSearchURL, stampShows,
} from '../../../web/pages/shell/state.js';

test('a badge shows the number up to 99 and reads back what it shows', () => {
  for (const [n, text] of [[0, '0'], [7, '7'], [99, '99'], [100, '99+'], [5000, '99+']]) assert.equal(badgeText(n), text);
  assert.equal(badgeNumber('99+', false), 100);
  assert.equal(badgeNumber('12', false), 12);
  assert.equal(badgeNumber('12', true), 0, 'a hidden badge counts nothing');
  assert.equal(badgeNumber('', false), 0);
});

test('a mail search lists the label in view, with the query and the sort', () => {
  const cases = [
    ['/mailbox/a%40x.org/inbox', 'a@x.org', 'invoice', null, '/mailbox/a%40x.org/inbox?q=invoice'],
    ['/mailbox/a%40x.org/work/42', 'a@x.org', 'q 1', 'oldest', '/mailbox/a%40x.org/work?q=q+1&sort=oldest'],
    ['/settings', 'b+c@x.org', '', null, '/mailbox/b%2Bc%40x.org/inbox'],
  ];
  for (const [path, email, q, sort, url] of cases) assert.equal(mailSearchURL(path, email, q, sort), url, path);
});

test('another tab shows a conversation while its stamp is fresh', () => {
  const now = 1_000_000;
  assert.equal(stampShows(JSON.stringify({ c: 4, t: now - 1000 }), 4, now), true);
  assert.equal(stampShows(JSON.stringify({ c: 4, t: now - 25000 }), 4, now), false, 'aged out');
  assert.equal(stampShows(JSON.stringify({ c: 5, t: now }), 4, now), false);
  assert.equal(stampShows(null, 4, now), false);
  assert.equal(stampShows('{broken', 4, now), false);
});

test('new mail counts when unread, not spam nor archived, and in the inbox', () => {
  const inbox = [{ slug: 'inbox' }];
  assert.equal(countsAsNewMail({ labels: inbox }), true);
  assert.equal(countsAsNewMail({ labels: [{ slug: 'work' }, null] }), false);
  assert.equal(countsAsNewMail({ labels: inbox, isRead: true }), false);
  assert.equal(countsAsNewMail({ labels: inbox, isSpam: true }), false);
  assert.equal(countsAsNewMail({ labels: inbox, isArchived: true }), false);
  assert.equal(countsAsNewMail({}), false);
});

test('a chat message notifies unless it is one\'s own, out of scope, switched off or on screen', () => {
  const dm = { kind: 'dm', message: { sender_email: 'bob@x' } };
  const channel = { kind: 'channel', message: { sender_email: 'bob@x' } };
  const cases = [
    ['a direct message', dm, 'me@x', '', undefined, false, true],
    ['in a channel', channel, 'me@x', 'all', true, false, true],
    ['one\'s own', dm, 'bob@x', '', true, false, false],
    ['a channel under the dm scope', channel, 'me@x', 'dm', true, false, false],
    ['switched off', dm, 'me@x', '', false, false, false],
    ['on screen in a tab', dm, 'me@x', '', true, true, false],
  ];
  for (const [name, p, me, scope, on, shown, notifies] of cases) assert.equal(chatNotifies(p, me, scope, on, shown), notifies, name);
  assert.equal(chatNotificationTitle({ kind: 'dm', sender_name: 'Bob' }), 'Bob');
  assert.equal(chatNotificationTitle({ kind: 'channel', sender_name: 'Bob', conv_name: 'ops' }), 'Bob · #ops');
});
