// The calendar page: month, week and day views over the events the server sends, the event,
// new-calendar, share and settings dialogs, and the sidebar's list of calendars. Titles,
// locations, descriptions and names come from other people (and from mail invitations), so
// they are only ever written as text, never as markup.
//
// Bundled into js/calendar.js by scripts/build-pages.sh.
import { el } from '../shared/dom.js';

var SWATCHES = ['#03a9f4', '#ef4444', '#f97316', '#eab308', '#22c55e', '#8b5cf6', '#ec4899', '#6b7280'];
var HOUR_PX = 48;
var MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October',
  'November', 'December'];
var DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

var boot = window.__qvCalendar || {};
var state = {
  email: boot.email || '',
  calendars: boot.calendars || [],
  events: boot.events || [],
  view: 'month',
  cursor: startOfDay(new Date()),
  editing: null,      // the event the dialog edits; null: a new one
  shareCal: null,
  settingsCal: null,
  settingsColor: ''
};
try { state.view = localStorage.getItem('qvCalView') || 'month'; } catch (e) {}
if (['month', 'week', 'day'].indexOf(state.view) < 0) state.view = 'month';

function $(id) { return document.getElementById(id); }
function pad(n) { return (n < 10 ? '0' : '') + n; }
function startOfDay(d) { return new Date(d.getFullYear(), d.getMonth(), d.getDate()); }
function addDays(d, n) { return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n); }
function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}
function startOfWeek(d) { return addDays(startOfDay(d), -d.getDay()); }
function dateValue(d) { return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()); }
function dateTimeValue(d) { return dateValue(d) + 'T' + pad(d.getHours()) + ':' + pad(d.getMinutes()); }
function timeLabel(d) {
  var h = d.getHours(), m = d.getMinutes();
  var suffix = h < 12 ? 'am' : 'pm';
  h = h % 12 || 12;
  return h + (m ? ':' + pad(m) : '') + suffix;
}
function calendarByID(id) {
  for (var i = 0; i < state.calendars.length; i++) if (state.calendars[i].id === id) return state.calendars[i];
  return null;
}
function calColor(c) { return (c.color_override || c.color || '#03a9f4'); }
function tint(hex, alpha) {
  var m = /^#([0-9a-f]{6})$/i.exec(hex || '');
  if (!m) return 'rgba(3,169,244,' + alpha + ')';
  var n = parseInt(m[1], 16);
  return 'rgba(' + (n >> 16) + ',' + ((n >> 8) & 255) + ',' + (n & 255) + ',' + alpha + ')';
}
function eventStart(e) { return new Date(e.start_at); }
function eventEnd(e) { return new Date(e.end_at); }

// ---- requests ----

function showStatus(text) {
  var s = $('cal-status');
  s.textContent = text || '';
  s.classList.toggle('hidden', !text);
}
function request(method, url, body) {
  var opts = { method: method, headers: {}, credentials: 'same-origin' };
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  return fetch(url, opts).then(function (r) {
    return r.text().then(function (t) {
      var data = null;
      try { data = t ? JSON.parse(t) : null; } catch (e) { data = null; }
      if (!r.ok) throw new Error((data && data.error) || t || ('HTTP ' + r.status));
      return data || {};
    });
  });
}

// The shown period, and the month around it with a week either side so an event crossing
// the edge of the view still shows.
function period() {
  var c = state.cursor;
  if (state.view === 'day') return { from: c, to: addDays(c, 1) };
  if (state.view === 'week') { var s = startOfWeek(c); return { from: s, to: addDays(s, 7) }; }
  var first = new Date(c.getFullYear(), c.getMonth(), 1);
  var gridStart = startOfWeek(first);
  return { from: gridStart, to: addDays(gridStart, 42) };
}
function fetchRange() {
  var c = state.cursor;
  var from = addDays(new Date(c.getFullYear(), c.getMonth(), 1), -7);
  var to = new Date(new Date(c.getFullYear(), c.getMonth() + 1, 1).getTime() + 7 * 86400000 - 1000);
  return { from: from, to: to };
}

function fetchEvents() {
  var r = fetchRange();
  var url = '/calendar/events?start=' + encodeURIComponent(r.from.toISOString()) + '&end=' +
    encodeURIComponent(r.to.toISOString()) + '&view=' + state.view + '&_t=' + Date.now();
  return request('GET', url).then(function (data) {
    if (data.error) { showStatus(data.error); return; }
    showStatus('');
    state.events = data.events || [];
    state.calendars = data.calendars || [];
    render();
  }).catch(function (err) { showStatus('Could not load events: ' + err.message); });
}
window.calFetchEvents = fetchEvents;

// ---- rendering ----

function render() {
  renderTitle();
  renderSidebar();
  var grid = $('cal-grid');
  grid.replaceChildren();
  var buttons = document.querySelectorAll('.cal-view-btn');
  for (var i = 0; i < buttons.length; i++) {
    var on = buttons[i].getAttribute('data-cal-view') === state.view;
    buttons[i].classList.toggle('bg-white', on);
    buttons[i].classList.toggle('shadow-sm', on);
    buttons[i].classList.toggle('text-gray-900', on);
    buttons[i].classList.toggle('text-gray-500', !on);
    buttons[i].setAttribute('aria-pressed', on ? 'true' : 'false');
  }
  if (state.view === 'month') renderMonth(grid);
  else renderTimeGrid(grid, state.view === 'week' ? 7 : 1);
}

function renderTitle() {
  var c = state.cursor, t;
  if (state.view === 'month') t = MONTHS[c.getMonth()] + ' ' + c.getFullYear();
  else if (state.view === 'day') {
    t = c.toLocaleDateString(undefined, { weekday: 'long', month: 'long', day: 'numeric', year: 'numeric' });
  } else {
    var s = startOfWeek(c), e = addDays(s, 6);
    t = MONTHS[s.getMonth()].slice(0, 3) + ' ' + s.getDate() + ' – ' +
      (s.getMonth() === e.getMonth() ? '' : MONTHS[e.getMonth()].slice(0, 3) + ' ') + e.getDate() + ', ' + e.getFullYear();
  }
  $('cal-title').textContent = t;
  document.title = t + ' · Calendar';
}

function visibleEvents(from, to) {
  return state.events.filter(function (e) {
    return eventStart(e) < to && eventEnd(e) > from;
  }).sort(function (a, b) { return eventStart(a) - eventStart(b) || a.id - b.id; });
}

function chip(e, compact) {
  var color = e.calendar_color || '#03a9f4';
  var b = el('button', 'cal-event flex w-full min-w-0 items-center gap-1.5 truncate rounded px-1.5 py-0.5 text-left text-xs text-gray-900 hover:brightness-95');
  b.type = 'button';
  b.setAttribute('data-event-id', String(e.id));
  b.style.backgroundColor = tint(color, e.is_all_day ? 0.28 : 0.14);
  if (!e.is_all_day) {
    var dot = el('span', 'h-2 w-2 shrink-0 rounded-full');
    dot.style.backgroundColor = color;
    b.appendChild(dot);
    if (!compact) b.appendChild(el('span', 'shrink-0 text-gray-500', timeLabel(eventStart(e))));
  }
  b.appendChild(el('span', 'truncate font-medium', e.title));
  b.title = e.title + (e.location ? ' · ' + e.location : '');
  b.addEventListener('click', function (ev) { ev.stopPropagation(); openEventModal(e); });
  return b;
}

function renderMonth(grid) {
  var p = period(), today = startOfDay(new Date()), month = state.cursor.getMonth();
  var wrap = el('div', 'flex h-full min-h-[36rem] flex-col');
  var head = el('div', 'grid grid-cols-7 border-b border-gray-200 text-xs font-medium uppercase tracking-wide text-gray-500');
  DAYS.forEach(function (d) { head.appendChild(el('div', 'px-2 py-2 text-center', d)); });
  wrap.appendChild(head);
  var body = el('div', 'grid flex-1 grid-cols-7 grid-rows-6');
  var events = visibleEvents(p.from, p.to);
  for (var i = 0; i < 42; i++) {
    var day = addDays(p.from, i), next = addDays(day, 1);
    var cell = el('div', 'cal-day group flex min-h-[6rem] flex-col gap-0.5 border-b border-r border-gray-100 p-1 ' +
      (day.getMonth() === month ? '' : 'bg-gray-50'));
    cell.setAttribute('data-date', dateValue(day));
    var num = el('div', 'mb-0.5 flex justify-center');
    var n = el('span', 'flex h-6 min-w-[1.5rem] items-center justify-center rounded-full px-1 text-xs ' +
      (sameDay(day, today) ? 'bg-blue-600 font-semibold text-white' :
        (day.getMonth() === month ? 'font-medium text-gray-700' : 'text-gray-400')), String(day.getDate()));
    num.appendChild(n);
    cell.appendChild(num);
    var todays = events.filter(function (e) { return eventStart(e) < next && eventEnd(e) > day; });
    todays.slice(0, 3).forEach(function (e) { cell.appendChild(chip(e, false)); });
    if (todays.length > 3) {
      var more = el('button', 'rounded px-1.5 text-left text-xs font-medium text-gray-500 hover:bg-gray-100', '+' + (todays.length - 3) + ' more');
      more.type = 'button';
      more.addEventListener('click', (function (d) {
        return function (ev) { ev.stopPropagation(); state.cursor = d; setView('day'); };
      })(day));
      cell.appendChild(more);
    }
    cell.addEventListener('click', (function (d) {
      return function () { openEventModal(null, new Date(d.getFullYear(), d.getMonth(), d.getDate(), 9)); };
    })(day));
    body.appendChild(cell);
  }
  wrap.appendChild(body);
  grid.appendChild(wrap);
  grid.scrollTop = 0;
}

// Side-by-side columns for overlapping timed events of one day.
function layoutDay(events) {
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

function renderTimeGrid(grid, days) {
  var start = days === 7 ? startOfWeek(state.cursor) : state.cursor, today = startOfDay(new Date());
  var gridCols = { gridTemplateColumns: '3.5rem repeat(' + days + ', minmax(0, 1fr))' };
  var wrap = el('div', 'flex min-w-0 flex-col');
  var top = el('div', 'sticky top-0 z-10 bg-white shadow-sm');
  var head = el('div', 'grid border-b border-gray-200');
  Object.assign(head.style, gridCols);
  head.appendChild(el('div', ''));
  var allDay = el('div', 'grid border-b border-gray-200');
  Object.assign(allDay.style, gridCols);
  allDay.appendChild(el('div', 'px-1 py-1 text-right text-[10px] uppercase text-gray-400', 'all day'));
  var body = el('div', 'relative grid');
  Object.assign(body.style, gridCols);
  var hours = el('div', 'relative');
  hours.style.height = (24 * HOUR_PX) + 'px';
  for (var h = 1; h < 24; h++) {
    var label = el('div', 'absolute right-2 -translate-y-1/2 text-[10px] text-gray-400', timeLabel(new Date(2000, 0, 1, h)));
    label.style.top = (h * HOUR_PX) + 'px';
    hours.appendChild(label);
  }
  body.appendChild(hours);
  for (var i = 0; i < days; i++) {
    var day = addDays(start, i), next = addDays(day, 1), isToday = sameDay(day, today);
    var dh = el('div', 'flex flex-col items-center py-2');
    dh.appendChild(el('span', 'text-[11px] font-medium uppercase tracking-wide ' + (isToday ? 'text-blue-600' : 'text-gray-500'), DAYS[day.getDay()]));
    dh.appendChild(el('span', 'mt-0.5 flex h-8 w-8 items-center justify-center rounded-full text-lg ' +
      (isToday ? 'bg-blue-600 font-semibold text-white' : 'text-gray-900'), String(day.getDate())));
    head.appendChild(dh);
    var events = visibleEvents(day, next);
    var ad = el('div', 'flex min-h-[1.75rem] flex-col gap-0.5 border-l border-gray-100 p-0.5');
    events.filter(function (e) { return e.is_all_day; }).forEach(function (e) { ad.appendChild(chip(e, true)); });
    allDay.appendChild(ad);
    var col = el('div', 'cal-day relative border-l border-gray-100');
    col.style.height = (24 * HOUR_PX) + 'px';
    col.setAttribute('data-date', dateValue(day));
    for (var k = 0; k < 24; k++) {
      var line = el('div', 'absolute inset-x-0 border-t border-gray-100');
      line.style.top = (k * HOUR_PX) + 'px';
      col.appendChild(line);
    }
    if (isToday) {
      var now = new Date(), nowLine = el('div', 'absolute inset-x-0 z-[5] h-0.5 bg-red-500');
      nowLine.style.top = ((now.getHours() * 60 + now.getMinutes()) * HOUR_PX / 60) + 'px';
      col.appendChild(nowLine);
    }
    layoutDay(events.filter(function (e) { return !e.is_all_day; })).forEach(function (p) {
      var e = p.e, s = eventStart(e), en = eventEnd(e);
      var top = s < day ? 0 : (s.getHours() * 60 + s.getMinutes()) * HOUR_PX / 60;
      var bottom = en >= next ? 24 * HOUR_PX : (en.getHours() * 60 + en.getMinutes()) * HOUR_PX / 60;
      var color = e.calendar_color || '#03a9f4';
      var b = el('button', 'cal-event absolute z-[4] overflow-hidden rounded-md border-l-4 px-1.5 py-0.5 text-left text-xs text-gray-900 shadow-sm hover:brightness-95');
      b.type = 'button';
      b.setAttribute('data-event-id', String(e.id));
      b.style.top = top + 'px';
      b.style.height = Math.max(bottom - top - 2, 18) + 'px';
      b.style.left = 'calc(' + (100 * p.col / p.cols) + '% + 2px)';
      b.style.width = 'calc(' + (100 / p.cols) + '% - 4px)';
      b.style.borderLeftColor = color;
      b.style.backgroundColor = tint(color, 0.18);
      b.appendChild(el('div', 'truncate font-semibold', e.title));
      b.appendChild(el('div', 'truncate text-gray-500', timeLabel(s) + ' – ' + timeLabel(en)));
      if (e.location) b.appendChild(el('div', 'truncate text-gray-500', e.location));
      b.title = e.title;
      b.addEventListener('click', function (ev) { ev.stopPropagation(); openEventModal(e); });
      col.appendChild(b);
    });
    col.addEventListener('click', (function (d) {
      return function (ev) {
        var rect = ev.currentTarget.getBoundingClientRect();
        var minutes = Math.floor(((ev.clientY - rect.top) / HOUR_PX) * 2) * 30;
        openEventModal(null, new Date(d.getFullYear(), d.getMonth(), d.getDate(), 0, minutes));
      };
    })(day));
    body.appendChild(col);
  }
  top.appendChild(head);
  top.appendChild(allDay);
  wrap.appendChild(top);
  wrap.appendChild(body);
  grid.appendChild(wrap);
  grid.scrollTop = 7 * HOUR_PX;
}

function iconButton(title, path, onClick) {
  var b = el('button', 'rounded p-1 text-gray-400 opacity-0 hover:bg-gray-200 hover:text-gray-700 focus:opacity-100 group-hover:opacity-100');
  b.type = 'button';
  b.title = title;
  b.setAttribute('aria-label', title);
  var svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('viewBox', '0 0 20 20');
  svg.setAttribute('fill', 'currentColor');
  svg.setAttribute('class', 'h-4 w-4');
  var p = document.createElementNS('http://www.w3.org/2000/svg', 'path');
  p.setAttribute('d', path);
  svg.appendChild(p);
  b.appendChild(svg);
  b.addEventListener('click', function (ev) { ev.stopPropagation(); onClick(); });
  return b;
}
var ICON_SHARE = 'M13 4.5a2.5 2.5 0 1 1 .7 1.74l-4.79 2.4a2.5 2.5 0 0 1 0 2.72l4.79 2.4a2.5 2.5 0 1 1-.67 1.34l-4.79-2.4a2.5 2.5 0 1 1 0-5.4l4.79-2.4A2.5 2.5 0 0 1 13 4.5Z';
var ICON_GEAR = 'M8.34 1.8a1 1 0 0 1 .98-.8h1.36a1 1 0 0 1 .98.8l.22 1.1a7 7 0 0 1 1.5.87l1.06-.36a1 1 0 0 1 1.19.45l.68 1.18a1 1 0 0 1-.21 1.25l-.84.74a7 7 0 0 1 0 1.74l.84.74a1 1 0 0 1 .21 1.25l-.68 1.18a1 1 0 0 1-1.19.45l-1.06-.36a7 7 0 0 1-1.5.87l-.22 1.1a1 1 0 0 1-.98.8H9.32a1 1 0 0 1-.98-.8l-.22-1.1a7 7 0 0 1-1.5-.87l-1.06.36a1 1 0 0 1-1.19-.45l-.68-1.18a1 1 0 0 1 .21-1.25l.84-.74a7 7 0 0 1 0-1.74l-.84-.74a1 1 0 0 1-.21-1.25l.68-1.18a1 1 0 0 1 1.19-.45l1.06.36a7 7 0 0 1 1.5-.87l.22-1.1ZM10 13a3 3 0 1 0 0-6 3 3 0 0 0 0 6Z';

function renderSidebar() {
  var list = $('cal-sidebar-list');
  if (!list) return;
  list.replaceChildren();
  var groups = [['My calendars', false], ['Shared with me', true]];
  groups.forEach(function (g) {
    var cals = state.calendars.filter(function (c) { return !!c.is_shared === g[1]; });
    if (!cals.length) return;
    list.appendChild(el('div', 'mt-3 px-3 pb-1 text-[11px] font-semibold uppercase tracking-wide text-gray-400', g[0]));
    cals.forEach(function (c) {
      var row = el('div', 'cal-sidebar-item group flex items-center gap-2 rounded-md px-3 py-1.5 text-sm text-gray-700 hover:bg-gray-100');
      row.setAttribute('data-calendar-id', String(c.id));
      var box = el('input', 'h-4 w-4 shrink-0 cursor-pointer rounded border-gray-300');
      box.type = 'checkbox';
      box.checked = c.is_enabled !== false;
      box.style.accentColor = calColor(c);
      box.title = "Show this calendar's events";
      box.addEventListener('change', function () { saveSettings(c, c.color_override || '', box.checked); });
      row.appendChild(box);
      var text = el('div', 'min-w-0 flex-1');
      text.appendChild(el('div', 'truncate', c.name));
      if (c.is_shared) text.appendChild(el('div', 'truncate text-[11px] text-gray-400', c.owner_name || c.owner_email));
      row.appendChild(text);
      if (!c.is_shared) row.appendChild(iconButton('Share', ICON_SHARE, function () { openShareModal(c); }));
      row.appendChild(iconButton('Settings', ICON_GEAR, function () { openSettingsModal(c); }));
      list.appendChild(row);
    });
  });
}

// ---- dialogs ----

function openModal(id) {
  var m = $(id);
  m.classList.remove('hidden');
  var first = m.querySelector('input[type=text], select');
  if (first) setTimeout(function () { first.focus(); }, 0);
}
function closeModals() {
  var ms = document.querySelectorAll('#cal-event-modal, #cal-calendar-modal, #cal-share-modal, #cal-settings-modal');
  for (var i = 0; i < ms.length; i++) ms[i].classList.add('hidden');
}
function showError(id, text) {
  var e = $(id);
  e.textContent = text || '';
  e.classList.toggle('hidden', !text);
}

function setAllDay(on, start, end) {
  $('cal-event-allday').checked = on;
  $('cal-event-start').type = on ? 'date' : 'datetime-local';
  $('cal-event-end').type = on ? 'date' : 'datetime-local';
  $('cal-event-start').value = start ? (on ? dateValue(start) : dateTimeValue(start)) : '';
  $('cal-event-end').value = end ? (on ? dateValue(end) : dateTimeValue(end)) : '';
}

function openEventModal(e, at) {
  if (!state.calendars.length) { openCalModal(); return; }
  state.editing = e || null;
  showError('cal-event-error', '');
  $('cal-event-heading').textContent = e ? 'Edit event' : 'New event';
  $('cal-event-delete').classList.toggle('hidden', !e);
  var select = $('cal-event-calendar');
  select.replaceChildren();
  state.calendars.forEach(function (c) {
    var o = el('option', '', c.name + (c.is_shared ? ' (' + (c.owner_name || c.owner_email) + ')' : ''));
    o.value = String(c.id);
    select.appendChild(o);
  });
  $('cal-event-title').value = e ? e.title : '';
  $('cal-event-location').value = e ? e.location : '';
  $('cal-event-description').value = e ? e.description : '';
  if (e) {
    select.value = String(e.calendar_id);
    // An all-day event ends at midnight after its last day; the field shows that last day.
    var end = eventEnd(e);
    setAllDay(!!e.is_all_day, eventStart(e), e.is_all_day ? addDays(end, -1) : end);
  } else {
    var start = at || new Date(new Date().setMinutes(0, 0, 0) + 3600000);
    setAllDay(false, start, new Date(start.getTime() + 3600000));
  }
  openModal('cal-event-modal');
}
window.calOpenEventModal = function () { openEventModal(null); };

function saveEvent(ev) {
  ev.preventDefault();
  var allDay = $('cal-event-allday').checked;
  var end = $('cal-event-end').value;
  if (allDay && end) {
    // The field names the last day; the event ends at the midnight after it.
    var d = new Date(end + 'T00:00');
    end = dateValue(addDays(d, 1));
  }
  var body = {
    calendar_id: parseInt($('cal-event-calendar').value, 10),
    title: $('cal-event-title').value,
    description: $('cal-event-description').value,
    location: $('cal-event-location').value,
    start_at: $('cal-event-start').value,
    end_at: end,
    is_all_day: allDay
  };
  if (!body.title.trim()) { showError('cal-event-error', 'Give the event a title.'); return; }
  var url = '/calendar/create-event';
  if (state.editing) { body.id = state.editing.id; url = '/calendar/update-event'; }
  $('cal-event-save').disabled = true;
  request('POST', url, body).then(function () {
    closeModals();
    return fetchEvents();
  }).catch(function (err) { showError('cal-event-error', err.message); })
    .then(function () { $('cal-event-save').disabled = false; });
}

function deleteEvent() {
  var e = state.editing;
  if (!e || !confirm('Delete "' + e.title + '"?')) return;
  request('POST', '/calendar/delete-event?id=' + e.id).then(function () {
    closeModals();
    return fetchEvents();
  }).catch(function (err) { showError('cal-event-error', err.message); });
}

function swatchButton(color, selected, onPick, title) {
  var b = el('button', 'cal-swatch flex h-8 w-8 items-center justify-center rounded-full ring-offset-2 transition focus:outline-none ' +
    (selected ? 'ring-2 ring-gray-900' : 'hover:scale-110'));
  b.type = 'button';
  b.setAttribute('data-color', color);
  b.setAttribute('aria-pressed', selected ? 'true' : 'false');
  b.title = title || color;
  if (color) b.style.backgroundColor = color;
  else {
    b.className += ' border border-dashed border-gray-400 text-[10px] font-semibold text-gray-500';
    b.textContent = 'Auto';
  }
  b.addEventListener('click', function () { onPick(color); });
  return b;
}

var newCalColor = SWATCHES[0];
function renderNewCalSwatches() {
  var box = $('cal-calendar-swatches');
  box.replaceChildren();
  SWATCHES.forEach(function (c) {
    box.appendChild(swatchButton(c, c === newCalColor, function (picked) { newCalColor = picked; renderNewCalSwatches(); }));
  });
}
function openCalModal() {
  newCalColor = SWATCHES[0];
  $('cal-calendar-name').value = '';
  showError('cal-calendar-error', '');
  renderNewCalSwatches();
  openModal('cal-calendar-modal');
}
window.calOpenCalModal = openCalModal;

function createCalendar(ev) {
  ev.preventDefault();
  var name = $('cal-calendar-name').value;
  if (!name.trim()) { showError('cal-calendar-error', 'Give the calendar a name.'); return; }
  request('POST', '/calendar/create', { name: name, color: newCalColor }).then(function () {
    closeModals();
    return fetchEvents();
  }).catch(function (err) { showError('cal-calendar-error', err.message); });
}

function letters(s) {
  var wrap = el('span', 'flex gap-1');
  [['R', s.can_read, 'sees events'], ['C', s.can_create, 'adds events'], ['U', s.can_update, 'edits events'],
    ['D', s.can_delete, 'deletes events']].forEach(function (l) {
    var b = el('span', 'inline-flex h-5 w-5 items-center justify-center rounded text-[10px] font-bold ' +
      (l[1] ? 'bg-blue-100 text-blue-700' : 'bg-gray-100 text-gray-400'), l[0]);
    b.title = (l[1] ? '' : 'not: ') + l[2];
    wrap.appendChild(b);
  });
  return wrap;
}

function loadShares() {
  var c = state.shareCal;
  var list = $('cal-share-list');
  return request('GET', '/calendar/shares?id=' + c.id).then(function (data) {
    list.replaceChildren();
    var shares = data.shares || [];
    if (!shares.length) list.appendChild(el('li', 'px-3 py-3 text-sm text-gray-400', 'Not shared with anyone yet.'));
    shares.forEach(function (s) {
      var li = el('li', 'cal-share-row flex items-center gap-3 px-3 py-2 text-sm');
      li.appendChild(el('span', 'min-w-0 flex-1 truncate text-gray-900', s.shared_with_email));
      li.appendChild(letters(s));
      var rm = el('button', 'rounded px-2 py-1 text-xs font-medium text-red-600 hover:bg-red-50', 'Remove');
      rm.type = 'button';
      rm.addEventListener('click', function () {
        request('POST', '/calendar/unshare', { calendar_id: c.id, shared_with: s.shared_with_email })
          .then(loadShares).catch(function (err) { showError('cal-share-error', err.message); });
      });
      li.appendChild(rm);
      list.appendChild(li);
    });
  });
}

function openShareModal(c) {
  state.shareCal = c;
  showError('cal-share-error', '');
  $('cal-share-subtitle').textContent = c.name;
  $('cal-share-read').checked = true;
  $('cal-share-create').checked = false;
  $('cal-share-update').checked = false;
  $('cal-share-delete').checked = false;
  var select = $('cal-share-user');
  select.replaceChildren();
  request('GET', '/calendar/sharable-users').then(function (data) {
    (data.users || []).forEach(function (u) {
      var o = el('option', '', u.DisplayName && u.DisplayName !== u.Email ? u.DisplayName + ' <' + u.Email + '>' : u.Email);
      o.value = u.Email;
      select.appendChild(o);
    });
    if (!select.options.length) select.appendChild(el('option', '', 'No one else has an account here yet'));
  }).catch(function (err) { showError('cal-share-error', err.message); });
  loadShares().catch(function (err) { showError('cal-share-error', err.message); });
  openModal('cal-share-modal');
}

function addShare(ev) {
  ev.preventDefault();
  var c = state.shareCal, who = $('cal-share-user').value;
  if (!c || !who || who.indexOf('@') < 0) return;
  request('POST', '/calendar/share', {
    calendar_id: c.id,
    shared_with: who,
    can_read: $('cal-share-read').checked,
    can_create: $('cal-share-create').checked,
    can_update: $('cal-share-update').checked,
    can_delete: $('cal-share-delete').checked
  }).then(function () { showError('cal-share-error', ''); return loadShares(); })
    .catch(function (err) { showError('cal-share-error', err.message); });
}

function renderSettingsSwatches() {
  var box = $('cal-settings-swatches');
  box.replaceChildren();
  box.appendChild(swatchButton('', state.settingsColor === '', pickSettingsColor, "Use owner's color"));
  SWATCHES.forEach(function (c) {
    box.appendChild(swatchButton(c, state.settingsColor.toLowerCase() === c, pickSettingsColor));
  });
}
function pickSettingsColor(c) { state.settingsColor = c; renderSettingsSwatches(); }

function openSettingsModal(c) {
  state.settingsCal = c;
  state.settingsColor = c.color_override || '';
  showError('cal-settings-error', '');
  $('cal-settings-heading').textContent = c.name;
  $('cal-settings-subtitle').textContent = c.is_shared ? 'Shared by ' + (c.owner_name || c.owner_email) : 'Your calendar';
  $('cal-settings-enabled').checked = c.is_enabled !== false;
  $('cal-settings-delete').classList.toggle('hidden', !!c.is_shared);
  renderSettingsSwatches();
  openModal('cal-settings-modal');
}

function saveSettings(c, color, enabled) {
  return request('POST', '/calendar/update-settings', { calendar_id: c.id, color_override: color, is_enabled: enabled })
    .then(fetchEvents).catch(function (err) { showStatus(err.message); throw err; });
}

function submitSettings(ev) {
  ev.preventDefault();
  var c = state.settingsCal;
  saveSettings(c, state.settingsColor, $('cal-settings-enabled').checked).then(closeModals)
    .catch(function (err) { showError('cal-settings-error', err.message); });
}

function deleteCalendar() {
  var c = state.settingsCal;
  if (!c || !confirm('Delete the calendar "' + c.name + '" and all its events?')) return;
  request('POST', '/calendar/delete?id=' + c.id).then(function () {
    closeModals();
    return fetchEvents();
  }).catch(function (err) { showError('cal-settings-error', err.message); });
}

// ---- navigation ----

function setView(v) {
  state.view = v;
  try { localStorage.setItem('qvCalView', v); } catch (e) {}
  render();
  fetchEvents();
}
function step(dir) {
  var c = state.cursor;
  var before = c.getMonth();
  if (state.view === 'month') state.cursor = new Date(c.getFullYear(), c.getMonth() + dir, 1);
  else state.cursor = addDays(c, dir * (state.view === 'week' ? 7 : 1));
  render();
  if (state.cursor.getMonth() !== before || state.view === 'month') fetchEvents();
}

function init() {
  if (!$('calendar-page')) return;
  $('cal-today').addEventListener('click', function () {
    state.cursor = startOfDay(new Date());
    render();
    fetchEvents();
  });
  $('cal-prev').addEventListener('click', function () { step(-1); });
  $('cal-next').addEventListener('click', function () { step(1); });
  var buttons = document.querySelectorAll('.cal-view-btn');
  for (var i = 0; i < buttons.length; i++) {
    buttons[i].addEventListener('click', function (ev) { setView(ev.currentTarget.getAttribute('data-cal-view')); });
  }
  $('cal-event-form').addEventListener('submit', saveEvent);
  $('cal-event-delete').addEventListener('click', deleteEvent);
  $('cal-event-allday').addEventListener('change', function () {
    var on = $('cal-event-allday').checked;
    var s = $('cal-event-start').value, e = $('cal-event-end').value;
    var sd = s ? new Date(s.length === 10 ? s + 'T09:00' : s) : null;
    var ed = e ? new Date(e.length === 10 ? e + 'T10:00' : e) : null;
    setAllDay(on, sd, ed);
  });
  $('cal-calendar-form').addEventListener('submit', createCalendar);
  $('cal-share-form').addEventListener('submit', addShare);
  $('cal-settings-form').addEventListener('submit', submitSettings);
  $('cal-settings-delete').addEventListener('click', deleteCalendar);
  var closers = document.querySelectorAll('.cal-close');
  for (var j = 0; j < closers.length; j++) closers[j].addEventListener('click', closeModals);
  var modals = document.querySelectorAll('.qv-modal');
  for (var k = 0; k < modals.length; k++) {
    modals[k].addEventListener('click', function (ev) { if (ev.target === ev.currentTarget) closeModals(); });
  }
  document.addEventListener('keydown', function (ev) {
    if (ev.key === 'Escape') closeModals();
    var t = ev.target && ev.target.tagName;
    if (t === 'INPUT' || t === 'TEXTAREA' || t === 'SELECT' || ev.metaKey || ev.ctrlKey || ev.altKey) return;
    if (ev.key === 't') $('cal-today').click();
    else if (ev.key === 'm') setView('month');
    else if (ev.key === 'w') setView('week');
    else if (ev.key === 'd') setView('day');
  });
  render();
  if (state.view !== 'month') fetchEvents();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
else init();
