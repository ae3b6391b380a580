// The calendar page's state: the calendars, the events, the view and its day, the dialogs'
// subjects, and what follows from them alone (dates, the period shown, the events of a day and
// their columns, titles, an event's fields). No DOM here: the page's unit tests run it under
// node.

export var SWATCHES = ['#03a9f4', '#ef4444', '#f97316', '#eab308', '#22c55e', '#8b5cf6', '#ec4899', '#6b7280'];
export var HOUR_PX = 48;
export var MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October',
  'November', 'December'];
export var DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
export var VIEWS = ['month', 'week', 'day'];

export var state = {
  email: '',
  calendars: [],
  events: [],
  view: 'month',
  cursor: startOfDay(new Date()),
  editing: null,      // the event the dialog edits; null: a new one
  pendingEvent: null, // a new event asked for before any calendar existed: { at } once made
  shareCal: null,
  settingsCal: null,
  settingsColor: ''
};

// ---- dates ----

export function pad(n) { return (n < 10 ? '0' : '') + n; }
export function startOfDay(d) { return new Date(d.getFullYear(), d.getMonth(), d.getDate()); }
export function addDays(d, n) { return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n); }
export function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}
export function startOfWeek(d) { return addDays(startOfDay(d), -d.getDay()); }
export function dateValue(d) { return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()); }
export function dateTimeValue(d) { return dateValue(d) + 'T' + pad(d.getHours()) + ':' + pad(d.getMinutes()); }
export function timeLabel(d) {
  var h = d.getHours(), m = d.getMinutes();
  var suffix = h < 12 ? 'am' : 'pm';
  h = h % 12 || 12;
  return h + (m ? ':' + pad(m) : '') + suffix;
}

// ---- calendars and events ----

export function calColor(c) { return (c.color_override || c.color || '#03a9f4'); }
export function tint(hex, alpha) {
  var m = /^#([0-9a-f]{6})$/i.exec(hex || '');
  if (!m) return 'rgba(3,169,244,' + alpha + ')';
  var n = parseInt(m[1], 16);
  return 'rgba(' + (n >> 16) + ',' + ((n >> 8) & 255) + ',' + (n & 255) + ',' + alpha + ')';
}
export function eventStart(e) { return new Date(e.start_at); }
export function eventEnd(e) { return new Date(e.end_at); }

// The shown period: the day, the week, or the month's six weeks from the Sunday before its first.
export function period() {
  var c = state.cursor;
  if (state.view === 'day') return { from: c, to: addDays(c, 1) };
  if (state.view === 'week') { var s = startOfWeek(c); return { from: s, to: addDays(s, 7) }; }
  var first = new Date(c.getFullYear(), c.getMonth(), 1);
  var gridStart = startOfWeek(first);
  return { from: gridStart, to: addDays(gridStart, 42) };
}
// What is asked of the server: the month around the cursor with a week either side, so an
// event crossing the edge of the view still shows.
export function fetchRange() {
  var c = state.cursor;
  var from = addDays(new Date(c.getFullYear(), c.getMonth(), 1), -7);
  var to = new Date(new Date(c.getFullYear(), c.getMonth() + 1, 1).getTime() + 7 * 86400000 - 1000);
  return { from: from, to: to };
}

// The events that overlap from..to, by start (then id).
export function visibleEvents(from, to) {
  return state.events.filter(function (e) {
    return eventStart(e) < to && eventEnd(e) > from;
  }).sort(function (a, b) { return eventStart(a) - eventStart(b) || a.id - b.id; });
}
// Of `events`, those that fall on the day starting at `day`.
export function eventsOfDay(events, day) {
  var next = addDays(day, 1);
  return events.filter(function (e) { return eventStart(e) < next && eventEnd(e) > day; });
}

// Side-by-side columns for overlapping timed events of one day: each event's column and the
// columns in all.
export function layoutDay(events) {
  var cols = [], placed = [];
  events.forEach(function (e) {
    var s = eventStart(e), c = 0;
    while (cols[c] && cols[c] > s) c++;
    cols[c] = eventEnd(e);
    placed.push({ e: e, col: c });
  });
  placed.forEach(function (p) { p.cols = cols.length; });
  return placed;
}

// The heading of the view: the month, the week's span, or the day.
export function viewTitle() {
  var c = state.cursor;
  if (state.view === 'month') return MONTHS[c.getMonth()] + ' ' + c.getFullYear();
  if (state.view === 'day') return c.toLocaleDateString(undefined, { weekday: 'long', month: 'long', day: 'numeric', year: 'numeric' });
  var s = startOfWeek(c), e = addDays(s, 6);
  return MONTHS[s.getMonth()].slice(0, 3) + ' ' + s.getDate() + ' – ' +
    (s.getMonth() === e.getMonth() ? '' : MONTHS[e.getMonth()].slice(0, 3) + ' ') + e.getDate() + ', ' + e.getFullYear();
}

// The sidebar's groups: the reader's own calendars, then those shared with them (empty ones left
// out).
export function calendarGroups() {
  return [['My calendars', false], ['Shared with me', true]].map(function (g) {
    return { title: g[0], calendars: state.calendars.filter(function (c) { return !!c.is_shared === g[1]; }) };
  }).filter(function (g) { return g.calendars.length > 0; });
}

// Steps the cursor a view back (-1) or on (1); returns whether the events must be asked again.
export function step(dir) {
  var c = state.cursor;
  var before = c.getMonth();
  if (state.view === 'month') state.cursor = new Date(c.getFullYear(), c.getMonth() + dir, 1);
  else state.cursor = addDays(c, dir * (state.view === 'week' ? 7 : 1));
  return state.cursor.getMonth() !== before || state.view === 'month';
}

// ---- the event dialog's fields ----

// The start and end the dialog shows for event e: an all-day event ends at midnight after its
// last day, and the field shows that last day.
export function eventFields(e) {
  var end = eventEnd(e);
  return { allDay: !!e.is_all_day, start: eventStart(e), end: e.is_all_day ? addDays(end, -1) : end };
}
// The end to send for the end field's value: an all-day event's field names its last day, the
// event ends at the midnight after it.
export function endToSend(allDay, end) {
  if (!allDay || !end) return end;
  return dateValue(addDays(new Date(end + 'T00:00'), 1));
}
// A field's value read back as a date when the all-day switch flips: a bare day gets the hour
// given (9 for a start, 10 for an end).
export function fieldDate(value, hour) {
  if (!value) return null;
  return new Date(value.length === 10 ? value + 'T' + pad(hour) + ':00' : value);
}

// An invitation's event whose organizer cancelled the meeting: shown struck through, under
// this title.
export function isCancelled(e) { return !!e && e.status === 'cancelled'; }
export function shownTitle(e) { return isCancelled(e) ? 'Canceled: ' + e.title : e.title; }
