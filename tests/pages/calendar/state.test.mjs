// The calendar page's state: the period shown, the events of each day and their columns,
// titles, stepping through views, and an all-day event's fields.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  calendarGroups, dateValue, endToSend, eventFields, eventsOfDay, fetchRange, fieldDate, isCancelled, layoutDay, period,
  shownTitle, state, step, timeLabel, tint, viewTitle, visibleEvents,
} from '../../../web/pages/calendar/state.js';

const at = (y, m, d, h = 0, min = 0) => new Date(y, m - 1, d, h, min);
const ev = (id, start, end, extra) => ({ id, start_at: start.toISOString(), end_at: end.toISOString(), ...extra });
function view(v, cursor) { state.view = v; state.cursor = cursor; }

test('the month shows six weeks from the Sunday before its first day; a week from its Sunday; a day alone', () => {
  view('month', at(2026, 12, 17));
  assert.deepEqual([period().from, period().to].map(dateValue), ['2026-11-29', '2027-01-10']);
  view('week', at(2026, 12, 17));
  assert.deepEqual([period().from, period().to].map(dateValue), ['2026-12-13', '2026-12-20']);
  view('day', at(2026, 12, 17));
  assert.deepEqual([period().from, period().to].map(dateValue), ['2026-12-17', '2026-12-18']);
});

test('the server is asked for the cursor\'s month with a week either side', () => {
  view('week', at(2026, 12, 17));
  const r = fetchRange();
  assert.equal(dateValue(r.from), '2026-11-24');
  assert.equal(r.to.getTime(), at(2027, 1, 8).getTime() - 1000);
});

test('events are grouped by the days they touch, in start order', () => {
  state.events = [
    ev(3, at(2026, 12, 17, 9), at(2026, 12, 17, 10)),
    ev(1, at(2026, 12, 16, 22), at(2026, 12, 18, 1)),
    ev(2, at(2026, 12, 17, 9), at(2026, 12, 17, 9, 30)),
    ev(4, at(2026, 12, 18, 0), at(2026, 12, 19, 0), { is_all_day: true }),
    ev(5, at(2026, 12, 15, 8), at(2026, 12, 17, 0)),
  ];
  const shown = visibleEvents(at(2026, 12, 13), at(2026, 12, 20));
  assert.deepEqual(shown.map((e) => e.id), [5, 1, 2, 3, 4]);
  const byDay = (d) => eventsOfDay(shown, d).map((e) => e.id);
  assert.deepEqual(byDay(at(2026, 12, 16)), [5, 1], 'an event ending at midnight stays off the next day');
  assert.deepEqual(byDay(at(2026, 12, 17)), [1, 2, 3]);
  assert.deepEqual(byDay(at(2026, 12, 18)), [1, 4]);
  assert.deepEqual(byDay(at(2026, 12, 19)), []);
  assert.deepEqual(visibleEvents(at(2026, 12, 19), at(2026, 12, 20)), []);
});

test('overlapping events of a day sit in columns side by side', () => {
  const cases = [
    { name: 'apart', events: [[9, 10], [10, 11]], cols: [0, 0], count: 1 },
    { name: 'overlapping', events: [[9, 11], [10, 12], [11, 13]], cols: [0, 1, 0], count: 2 },
    { name: 'three at once', events: [[9, 12], [9, 10], [9, 11]], cols: [0, 1, 2], count: 3 },
    { name: 'none', events: [], cols: [], count: 0 },
  ];
  for (const c of cases) {
    const placed = layoutDay(c.events.map(([s, e], i) => ev(i, at(2026, 1, 5, s), at(2026, 1, 5, e))));
    assert.deepEqual(placed.map((p) => p.col), c.cols, c.name);
    placed.forEach((p) => assert.equal(p.cols, c.count, c.name));
  }
});

test('titles name the month or the week\'s span across months and years', () => {
  view('month', at(2026, 12, 17));
  assert.equal(viewTitle(), 'December 2026');
  view('week', at(2026, 12, 17));
  assert.equal(viewTitle(), 'Dec 13 – 19, 2026');
  view('week', at(2026, 12, 30));
  assert.equal(viewTitle(), 'Dec 27 – Jan 2, 2027');
});

test('stepping moves by the view and asks again only when the month changes', () => {
  view('month', at(2026, 1, 31));
  assert.equal(step(1), true);
  assert.equal(dateValue(state.cursor), '2026-02-01');
  view('week', at(2026, 12, 17));
  assert.equal(step(1), false);
  assert.equal(dateValue(state.cursor), '2026-12-24');
  assert.equal(step(1), false);
  assert.equal(dateValue(state.cursor), '2026-12-31');
  assert.equal(step(1), true);
  assert.equal(dateValue(state.cursor), '2027-01-07');
  view('day', at(2026, 3, 1));
  assert.equal(step(-1), true);
  assert.equal(dateValue(state.cursor), '2026-02-28');
});

test('an all-day event\'s field shows its last day and sends the midnight after it', () => {
  const allDay = ev(1, at(2026, 12, 24), at(2026, 12, 26), { is_all_day: true });
  const f = eventFields(allDay);
  assert.equal(f.allDay, true);
  assert.deepEqual([f.start, f.end].map(dateValue), ['2026-12-24', '2026-12-25']);
  const timed = eventFields(ev(2, at(2026, 12, 24, 9), at(2026, 12, 24, 10)));
  assert.equal(timed.allDay, false);
  assert.equal(timed.end.getHours(), 10);
  assert.equal(endToSend(true, '2026-12-31'), '2027-01-01');
  assert.equal(endToSend(false, '2026-12-31T10:00'), '2026-12-31T10:00');
  assert.equal(endToSend(true, ''), '');
});

test('a field read back when all-day flips takes the hour given for a bare day', () => {
  assert.equal(fieldDate('', 9), null);
  assert.equal(fieldDate('2026-12-24', 9).getTime(), at(2026, 12, 24, 9).getTime());
  assert.equal(fieldDate('2026-12-24T14:30', 9).getTime(), at(2026, 12, 24, 14, 30).getTime());
});

test('times read short, and colours tint by their channels', () => {
  assert.deepEqual([at(2026, 1, 1, 0), at(2026, 1, 1, 9, 5), at(2026, 1, 1, 12), at(2026, 1, 1, 23, 30)].map(timeLabel), ['12am', '9:05am', '12pm', '11:30pm']);
  assert.equal(tint('#ff8000', 0.5), 'rgba(255,128,0,0.5)');
  assert.equal(tint('red', 0.2), 'rgba(3,169,244,0.2)');
});

test('the sidebar lists own calendars, then shared ones, leaving out an empty group', () => {
  state.calendars = [{ id: 1, is_shared: true }, { id: 2 }, { id: 3, is_shared: false }];
  assert.deepEqual(calendarGroups().map((g) => [g.title, g.calendars.map((c) => c.id)]), [['My calendars', [2, 3]], ['Shared with me', [1]]]);
  state.calendars = [{ id: 2 }];
  assert.deepEqual(calendarGroups().map((g) => g.title), ['My calendars']);
});

test('a meeting its organizer cancelled is named so; others keep their title', () => {
  const cases = [
    // event -> cancelled, title shown
    [{ title: 'Budget sync', status: 'cancelled' }, true, 'Canceled: Budget sync'],
    [{ title: 'Budget sync' }, false, 'Budget sync'],
    [{ title: 'Budget sync', status: '' }, false, 'Budget sync'],
    [null, false, undefined],
  ];
  for (const [e, cancelled, title] of cases) {
    assert.equal(isCancelled(e), cancelled, JSON.stringify(e));
    if (e) assert.equal(shownTitle(e), title);
  }
});
