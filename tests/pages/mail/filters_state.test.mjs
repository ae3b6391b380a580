// The filters page's rules: a form's values as a rule, a rule in words and the label tree.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  NEW_LABEL, actingForPath, ruleFromForm, describeConditions, describeActions, labelTree, runSummary
} from '../../../web/pages/mail/filters/state.js';

const cond = (field, value, operator = 'contains', flag = 'true') => ({ field, operator, value, flag });
const labelAct = (pick, fresh = '') => ({ type: 'label', pick, fresh });
const labels = [{ name: 'Work', depth: 0 }];

test('a form that is not a rule says why', () => {
  const cases = [
    ['  ', [cond('from', 'a')], [labelAct('Work')], 'Give the filter a name.'],
    ['n', [cond('from', ' ')], [labelAct('Work')], 'Every condition needs a value.'],
    ['n', [], [labelAct('Work')], 'Add at least one condition.'],
    ['n', [cond('from', 'a')], [labelAct('')], 'Choose or name a label for the label action.'],
    ['n', [cond('from', 'a')], [labelAct(NEW_LABEL, '  ')], 'Choose or name a label for the label action.'],
    ['n', [cond('from', 'a')], [], 'Add at least one action.'],
  ];
  for (const [name, conds, acts, error] of cases) assert.deepEqual(ruleFromForm(name, conds, acts, labels), { error }, error);
});

test('a form becomes a rule; only new labels it does not know yet are created', () => {
  const got = ruleFromForm(' Boss ', [
    cond('from', ' boss@x.org ', 'equals'),
    cond('has_attachment', 'ignored', 'contains', 'false'),
  ], [
    labelAct(NEW_LABEL, ' Urgent '), labelAct(NEW_LABEL, 'work'), labelAct('Work'), { type: 'mark_read', pick: '', fresh: '' },
  ], labels);
  assert.deepEqual(got, {
    rule: {
      name: 'Boss',
      conditions: [
        { field: 'from', operator: 'equals', value: 'boss@x.org' },
        { field: 'has_attachment', operator: 'equals', value: 'false' },
      ],
      actions: [
        { type: 'label', value: 'Urgent' }, { type: 'label', value: 'work' }, { type: 'label', value: 'Work' }, { type: 'mark_read' },
      ],
    },
    newLabels: ['Urgent'],
  });
});

test('conditions read as a sentence; the same field gives alternatives', () => {
  const cases = [
    [[], 'Never (no conditions)'],
    [null, 'Never (no conditions)'],
    [[{ field: 'from', operator: 'contains', value: 'bob' }], 'If From contains \u201cbob\u201d'],
    [[{ field: 'Subject', operator: 'equals', value: 'a' }, { field: 'subject', operator: 'starts_with', value: 'b' },
      { field: 'has_attachment', value: 'false' }],
    'If (Subject is exactly \u201ca\u201d or Subject starts with \u201cb\u201d) and has no attachment'],
    [[{ field: 'has_attachment', value: true }, null], 'If has an attachment'],
    [[{ field: 'header', operator: 'matches' }], 'If header matches \u201c\u201d'],
  ];
  for (const [conds, want] of cases) assert.equal(describeConditions(conds), want, want);
});

test('actions read as a list', () => {
  assert.equal(describeActions([]), 'do nothing');
  assert.equal(describeActions([{ type: 'label', value: 'Work' }, { type: 'mark_read' }, { type: 'mark_starred' },
    { type: 'move_to_trash' }, { type: 'archive' }, { type: 'forward_to_boss' }, null]),
  'label \u201cWork\u201d, mark as read, star, move to trash, archive, forward to boss, unknown action');
});

test('labels come each parent before its children, system labels left out', () => {
  const parent = id => ({ Valid: true, Int64: id });
  const all = [
    { id: 1, name: 'Inbox', is_system: true },
    { id: 3, name: 'Clients', parent_id: parent(2) },
    { id: 2, name: 'Work', parent_id: { Valid: false } },
    { id: 4, name: 'Acme', parent_id: parent(3) },
    { id: 5, name: 'Orphan', parent_id: parent(99) },
    { id: 6, name: 'Under system', parent_id: parent(1) },
  ];
  const want = [
    { name: 'Work', depth: 0 }, { name: 'Clients', depth: 1 }, { name: 'Acme', depth: 2 },
    { name: 'Orphan', depth: 0 }, { name: 'Under system', depth: 0 },
  ];
  assert.deepEqual(labelTree(all), want);
  assert.deepEqual(labelTree({ labels: all }), want);
  assert.deepEqual(labelTree(null), []);
});

test("a delegated mailbox's address goes with every call", () => {
  assert.equal(actingForPath('/api/filters', null), '/api/filters');
  assert.equal(actingForPath('/api/filters', 'a+b@x.org'), '/api/filters?email=a%2Bb%40x.org');
  assert.equal(actingForPath('/api/filters/update?id=3', 'a@x.org'), '/api/filters/update?id=3&email=a%40x.org');
});

test('running the filters reports what they did', () => {
  assert.equal(runSummary({ processed: 1, matched: 0 }), 'Filters ran on 1 inbox message: 0 matched.');
  assert.equal(runSummary({ processed: 12, matched: 3 }), 'Filters ran on 12 inbox messages: 3 matched.');
});
