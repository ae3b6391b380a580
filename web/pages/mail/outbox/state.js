// The outbox's rules, without the page: the times the reschedule dialog offers and accepts, and
// the sidebar counter.

// now (ms) plus some hours, rounded down to the full hour.
export function hoursFromNow(now, h) {
  var d = new Date(now + h * 3600 * 1000);
  d.setMinutes(0, 0, 0);
  return d;
}

// A picked time (a datetime-local value) as a Date in the future of now (ms), or null.
export function futureTime(value, now) {
  var d = new Date(value);
  return isNaN(d.getTime()) || d.getTime() <= now ? null : d;
}

// The counter for the answer of /api/compose/scheduled: how many wait, hidden at none.
export function outboxCount(list) {
  var n = Array.isArray(list) ? list.length : 0;
  return { text: String(n), hidden: n < 1 };
}
