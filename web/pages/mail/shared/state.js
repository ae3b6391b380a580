// What several mail scripts compute alike, without the page: query parameters added to an
// address, counts in words and the local date-time a picker shows.

// path with param added to its query (param already encoded; none added when empty).
export function withParam(path, param) {
  return path + (path.indexOf('?') < 0 ? '?' : '&') + param;
}

// "1 message", "2 messages".
export function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

function pad(n) { return (n < 10 ? '0' : '') + n; }

// The value of a datetime-local field for d in local time, to the minute.
export function localValue(d) {
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + 'T' + pad(d.getHours()) + ':' + pad(d.getMinutes());
}
