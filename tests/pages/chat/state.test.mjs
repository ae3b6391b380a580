// The chat page's state: the list's order and unread counts, messages and replies arriving,
// read marks, bots' drafts and upload names.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  S, countArrival, countRead, dispositionName, endDraft, forgetOwnRead, listSections, noteOwnRead,
  placeMessage, rootDrafts, shownUnread, takeChunk, takeOwnRead, threadDrafts, totalUnread, uploadAllowed,
  visibleRoots, withAttachment,
} from '../../../web/pages/chat/state.js';

const FRESH = JSON.stringify({
  me: 'me@example.com', loaded: true, convs: [], uploadTypes: '', openId: 0, messages: [], threadUnread: {},
  threadRoot: 0, threadMsgs: [], drafts: {}, term: '', searchResults: null, leftThreads: {},
  typing: {}, lastTypingPost: 0, nearBottom: true, threadNearBottom: true, seenReplies: {}, earlyChannel: false,
});
function reset(fields) { Object.assign(S, JSON.parse(FRESH), fields || {}); }

const channel = (id, name, extra) => ({ id, kind: 'channel', name, ...extra });
const dm = (id, other, extra) => ({ id, kind: 'dm', participants: [{ email: 'me@example.com' }, { email: other }], ...extra });
const ids = (list) => list.map((c) => c.id);

test('the list shows channels by name and direct conversations newest first, then by the other person', () => {
  reset({ convs: [channel(1, 'zeta'), dm(2, 'bob@x.org', { last_msg_id: 5 }), channel(3, 'alpha'), dm(4, 'amy@x.org', { last_msg_id: 9 }), dm(5, 'abe@x.org', { last_msg_id: 5 })] });
  const [channels, dms] = listSections();
  assert.equal(channels.key, 'channels');
  assert.deepEqual(ids(channels.shown), [3, 1]);
  assert.equal(dms.key, 'dms');
  assert.deepEqual(ids(dms.shown), [4, 5, 2]);
});

test('the search term keeps the conversations whose name, topic or found messages match', () => {
  reset({
    convs: [channel(1, 'design', { topic: 'Logos' }), channel(2, 'ops'), channel(3, 'random'), dm(4, 'logan@x.org')],
    term: 'LOG', searchResults: [{ conversation_id: 3 }],
  });
  const [channels, dms] = listSections();
  assert.deepEqual(ids(channels.shown), [1, 3]);
  assert.deepEqual(ids(dms.shown), [4]);
});

test('unread counts add up over the conversations; the open one waiting for its read shows only its threads', () => {
  reset({ convs: [channel(1, 'a', { unread: 3 }), channel(2, 'b', { unread: 2, __pendingRead: true }), channel(3, 'c')], openId: 2, threadUnread: { 10: 1, 11: 4 } });
  assert.equal(totalUnread(), 5);
  assert.equal(shownUnread(S.convs[0]), 3);
  assert.equal(shownUnread(S.convs[1]), 5);
  assert.equal(shownUnread(S.convs[2]), 0);
  S.convs[1].__pendingRead = false;
  assert.equal(shownUnread(S.convs[1]), 2);
});

test('a message of the open direct conversation is added once, in id order, and sticks to the bottom when the reader is there', () => {
  reset({ convs: [dm(1, 'bob@x.org')], openId: 1, messages: [{ id: 5, conversation_id: 1 }, { id: 2, conversation_id: 1 }] });
  const placed = placeMessage({ id: 3, conversation_id: 1 }, {});
  assert.deepEqual(placed, { onScreen: true, thread: false, roots: { toEdge: true } });
  assert.deepEqual(S.messages.map((m) => m.id), [2, 3, 5]);
  assert.deepEqual(placeMessage({ id: 3, conversation_id: 1 }, {}), { onScreen: true, thread: false, roots: null });
  assert.equal(S.messages.length, 3);
  S.nearBottom = false;
  assert.deepEqual(placeMessage({ id: 9, conversation_id: 1 }, {}).roots, { toEdge: false });
  assert.deepEqual(placeMessage({ id: 10, conversation_id: 1 }, { own: true }).roots, { toEdge: true });
});

test('a reply raises its root in a channel and counts once, unless the event tells the count', () => {
  reset({ convs: [channel(1, 'a')], openId: 1, messages: [{ id: 7, conversation_id: 1 }, { id: 4, conversation_id: 1, reply_count: 1 }] });
  const reply = { id: 12, conversation_id: 1, thread_root_id: 4 };
  const placed = placeMessage(reply, {});
  assert.deepEqual(placed, { onScreen: false, thread: false, roots: { keepScroll: false } });
  assert.equal(S.messages[0].id, 4, 'the root with the newest activity comes first');
  assert.equal(S.messages[0].reply_count, 2);
  placeMessage(reply, {});
  assert.equal(S.messages[0].reply_count, 2, 'the same reply told twice counts once');
  placeMessage({ id: 13, conversation_id: 1, thread_root_id: 4 }, { replyCount: 9 });
  assert.equal(S.messages[0].reply_count, 9);
});

test('a reply in the open thread is shown there once', () => {
  reset({ convs: [dm(1, 'bob@x.org')], openId: 1, threadRoot: 4, threadMsgs: [{ id: 4 }], messages: [{ id: 4, conversation_id: 1 }] });
  assert.deepEqual(placeMessage({ id: 6, conversation_id: 1, thread_root_id: 4 }, {}), { onScreen: true, thread: true, roots: { keepScroll: true } });
  assert.equal(placeMessage({ id: 6, conversation_id: 1, thread_root_id: 4 }, {}).thread, false);
  assert.deepEqual(S.threadMsgs.map((m) => m.id), [4, 6]);
});

test('a message of another conversation is not on screen and changes nothing in view', () => {
  reset({ convs: [dm(1, 'bob@x.org'), dm(2, 'amy@x.org')], openId: 1 });
  assert.deepEqual(placeMessage({ id: 6, conversation_id: 2 }, {}), { onScreen: false, thread: false, roots: null });
  assert.deepEqual(S.messages, []);
});

test('what arrives unseen and from someone else counts as unread', () => {
  const cases = [
    { name: 'seen', onScreen: true, own: false, unread: 0, thread: {}, chip: 0 },
    { name: 'own', onScreen: false, own: true, unread: 0, thread: {}, chip: 0 },
    { name: 'unseen root', onScreen: false, own: false, unread: 1, thread: {}, chip: 0 },
    { name: 'unseen reply in the open conversation', onScreen: false, own: false, root: 4, unread: 1, thread: { 4: 1 }, chip: 4 },
    { name: 'unseen reply elsewhere', onScreen: false, own: false, root: 4, conv: 2, unread: 1, thread: {}, chip: 0 },
  ];
  for (const c of cases) {
    reset({ convs: [channel(1, 'a'), channel(2, 'b')], openId: 1 });
    const conv = S.convs[(c.conv || 1) - 1];
    const chip = countArrival(conv, { id: 20, conversation_id: conv.id, thread_root_id: c.root || 0 }, c.onScreen, c.own);
    assert.equal(conv.unread || 0, c.unread, c.name);
    assert.deepEqual(S.threadUnread, c.thread, c.name);
    assert.equal(chip, c.chip, c.name);
    assert.equal(conv.last_msg_id, 20, c.name);
  }
});

test('a bot\'s message replaces its draft in that conversation only', () => {
  reset({ convs: [channel(1, 'a')], openId: 1, drafts: {
    'bot@x:1': { key: 'bot@x:1', bot: 'bot@x', conv: 1, thread: 0, text: 'Hel' },
    'bot@x:2': { key: 'bot@x:2', bot: 'bot@x', conv: 2, thread: 0, text: 'Other' },
  } });
  countArrival(S.convs[0], { id: 30, conversation_id: 1, sender_email: 'bot@x' }, true, false);
  assert.deepEqual(Object.keys(S.drafts), ['bot@x:2']);
});

test('a read echo of another tab clears the chips; this tab\'s own keeps them; a differing total takes the count', () => {
  reset({ convs: [channel(1, 'a', { unread: 4 }), channel(2, 'b', { unread: 1 })], openId: 1, threadUnread: { 4: 2, 5: 1 } });
  assert.equal(countRead({ conversation_id: 1, unread: 5, conv_unread: 0 }, true), false);
  assert.equal(S.convs[0].unread, 4, 'the totals agree: the count stays');
  assert.deepEqual(S.threadUnread, { 4: 2, 5: 1 });
  assert.equal(countRead({ conversation_id: 1, unread: 2, conv_unread: 1, thread_root_id: 4 }, false), true);
  assert.equal(S.convs[0].unread, 1);
  assert.deepEqual(S.threadUnread, { 4: 0, 5: 1 });
  assert.equal(countRead({ conversation_id: 1, unread: 9, conv_unread: 0 }, false), true);
  assert.deepEqual(S.threadUnread, {});
  assert.equal(countRead({ conversation_id: 2, unread: 0, conv_unread: 0 }, false), false, 'not the open one');
  assert.equal(countRead({ conversation_id: 99 }, false), false);
});

test('this tab knows the echo of its own read mark once', () => {
  const body = { conversation_id: 1, msg_id: 8 };
  noteOwnRead(body);
  assert.equal(takeOwnRead({ conversation_id: 1, msg_id: 8 }), true);
  assert.equal(takeOwnRead({ conversation_id: 1, msg_id: 8 }), false);
  const refused = noteOwnRead({ conversation_id: 1, msg_id: 9, thread_root_id: 3 });
  forgetOwnRead(refused);
  assert.equal(takeOwnRead({ conversation_id: 1, msg_id: 9, thread_root_id: 3 }), false);
  noteOwnRead({ conversation_id: 1, msg_id: 9, thread_root_id: 3 });
  assert.equal(takeOwnRead({ conversation_id: 1, msg_id: 9 }), false, 'a thread\'s mark is not the conversation\'s');
});

test('a bot\'s draft grows by deltas, is replaced by whole texts and ends', () => {
  reset({ convs: [channel(1, 'a')], openId: 1 });
  takeChunk({ bot_email: 'bot@x', draft_id: 1, conversation_id: 1, delta: 'Hel' });
  takeChunk({ bot_email: 'bot@x', draft_id: 1, conversation_id: 1, delta: 'lo', status: 'thinking' });
  const d = takeChunk({ bot_email: 'bot@x', draft_id: 2, conversation_id: 1, thread_root_id: 4, text: 'Reply' });
  assert.deepEqual(rootDrafts().map((x) => [x.text, x.status]), [['Hello', 'thinking']]);
  assert.deepEqual(threadDrafts(4), [d]);
  assert.deepEqual(threadDrafts(0), []);
  assert.equal(endDraft({ bot_email: 'bot@x', draft_id: 1 }).text, 'Hello');
  assert.equal(endDraft({ bot_email: 'bot@x', draft_id: 1 }), undefined);
  assert.deepEqual(rootDrafts(), []);
});

test('the search term keeps matching roots and those with a matching reply', () => {
  reset({
    messages: [{ id: 1, body_md: 'Lunch?' }, { id: 2, body_md: 'deploy at 5' }, { id: 3, body_md: 'nothing' }],
    term: 'DEPLOY', searchResults: [{ id: 9, thread_root_id: 3, body_md: 'the deploy failed' }, { id: 10, thread_root_id: 1, body_md: 'pizza' }],
  });
  assert.deepEqual(visibleRoots().map((m) => [m.id, m.__matchInThread]), [[2, false], [3, true]]);
  S.term = '';
  assert.deepEqual(visibleRoots().map((m) => [m.id, m.__matchInThread]), [[1, undefined], [2, undefined], [3, undefined]]);
});

test('upload names are checked against the allowed types', () => {
  const cases = [
    ['', 'photo.PNG', true], ['', 'notes', false], ['', 'run.exe', false], ['', 'dir.v2/archive.tar.gz', false],
    ['*', 'run.exe', true], ['exe, png', 'run.EXE', true], ['exe,png', 'photo.jpg', false],
  ];
  for (const [types, name, allowed] of cases) {
    reset({ uploadTypes: types });
    assert.equal(uploadAllowed(name), allowed, `${types || 'default'} / ${name}`);
  }
});

test('a download is saved under the name its header gives', () => {
  const cases = [
    [null, ''],
    ['attachment', ''],
    ['attachment; filename="a \\"b\\".txt"', 'a "b".txt'],
    ["attachment; filename=\"plain.txt\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf", 'résumé.pdf'],
    ["attachment; filename*=UTF-8''%E0%A4%A", ''],
  ];
  for (const [header, name] of cases) assert.equal(dispositionName(header), name, String(header));
});

test('an uploaded file is referenced on a line of its own', () => {
  assert.equal(withAttachment('', 7), '[attachment:7]');
  assert.equal(withAttachment('see', 7), 'see\n[attachment:7]');
  assert.equal(withAttachment('see\n', 7), 'see\n[attachment:7]');
});
