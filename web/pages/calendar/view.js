// The calendar page's view: the title, the month grid or the time grid of a week or a day, the
// sidebar's calendars, and the dialogs' pieces, drawn from the state. What a click does comes in
// `on` from the events: openEvent(event or null, at), showDay(day), toggleCalendar(calendar, on),
// share(calendar), settings(calendar).

import { el } from '../shared/dom.js';
import {
  DAYS, HOUR_PX, addDays, calColor, calendarGroups, dateTimeValue, dateValue, eventEnd, eventStart, eventsOfDay,
  isCancelled, layoutDay, period, sameDay, shownTitle, startOfDay, startOfWeek, state, timeLabel, tint, viewTitle,
  visibleEvents
} from './state.js';

export function $(id) { return document.getElementById(id); }

export function showStatus(text) {
  var s = $('cal-status');
  s.textContent = text || '';
  s.classList.toggle('hidden', !text);
}

export function render(on) {
  renderTitle();
  renderSidebar(on);
  var grid = $('cal-grid');
  grid.replaceChildren();
  var buttons = document.querySelectorAll('.cal-view-btn');
  for (var i = 0; i < buttons.length; i++) {
    var pressed = buttons[i].getAttribute('data-cal-view') === state.view;
    buttons[i].classList.toggle('bg-white', pressed);
    buttons[i].classList.toggle('shadow-sm', pressed);
    buttons[i].classList.toggle('text-gray-900', pressed);
    buttons[i].classList.toggle('text-gray-500', !pressed);
    buttons[i].setAttribute('aria-pressed', pressed ? 'true' : 'false');
  }
  if (state.view === 'month') renderMonth(grid, on);
  else renderTimeGrid(grid, state.view === 'week' ? 7 : 1, on);
}

function renderTitle() {
  var t = viewTitle();
  $('cal-title').textContent = t;
  document.title = t + ' · Calendar';
}

// A cancelled meeting stays where it was, struck through and faded, until it is removed.
function markCancelled(b, e) {
  if (!isCancelled(e)) return;
  b.classList.add('cal-event-cancelled');
  b.setAttribute('data-cancelled', 'true');
}
function chip(e, compact, on) {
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
  b.appendChild(el('span', 'truncate font-medium', shownTitle(e)));
  b.title = shownTitle(e) + (e.location ? ' · ' + e.location : '');
  markCancelled(b, e);
  b.addEventListener('click', function (ev) { ev.stopPropagation(); on.openEvent(e); });
  return b;
}

function renderMonth(grid, on) {
  var p = period(), today = startOfDay(new Date()), month = state.cursor.getMonth();
  var wrap = el('div', 'flex h-full min-h-[36rem] flex-col');
  var head = el('div', 'grid grid-cols-7 border-b border-gray-200 text-xs font-medium uppercase tracking-wide text-gray-500');
  DAYS.forEach(function (d) { head.appendChild(el('div', 'px-2 py-2 text-center', d)); });
  wrap.appendChild(head);
  var body = el('div', 'grid flex-1 grid-cols-7 grid-rows-6');
  var events = visibleEvents(p.from, p.to);
  for (var i = 0; i < 42; i++) {
    var day = addDays(p.from, i);
    var cell = el('div', 'cal-day group flex min-h-[6rem] flex-col gap-0.5 border-b border-r border-gray-100 p-1 ' +
      (day.getMonth() === month ? '' : 'bg-gray-50'));
    cell.setAttribute('data-date', dateValue(day));
    var num = el('div', 'mb-0.5 flex justify-center');
    var n = el('span', 'flex h-6 min-w-[1.5rem] items-center justify-center rounded-full px-1 text-xs ' +
      (sameDay(day, today) ? 'bg-blue-600 font-semibold text-white' :
        (day.getMonth() === month ? 'font-medium text-gray-700' : 'text-gray-400')), String(day.getDate()));
    num.appendChild(n);
    cell.appendChild(num);
    var todays = eventsOfDay(events, day);
    todays.slice(0, 3).forEach(function (e) { cell.appendChild(chip(e, false, on)); });
    if (todays.length > 3) {
      var more = el('button', 'rounded px-1.5 text-left text-xs font-medium text-gray-500 hover:bg-gray-100', '+' + (todays.length - 3) + ' more');
      more.type = 'button';
      more.addEventListener('click', (function (d) {
        return function (ev) { ev.stopPropagation(); on.showDay(d); };
      })(day));
      cell.appendChild(more);
    }
    cell.addEventListener('click', (function (d) {
      return function () { on.openEvent(null, new Date(d.getFullYear(), d.getMonth(), d.getDate(), 9)); };
    })(day));
    body.appendChild(cell);
  }
  wrap.appendChild(body);
  grid.appendChild(wrap);
  grid.scrollTop = 0;
}

function renderTimeGrid(grid, days, on) {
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
    events.filter(function (e) { return e.is_all_day; }).forEach(function (e) { ad.appendChild(chip(e, true, on)); });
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
      col.appendChild(timedEvent(p, day, next, on));
    });
    col.addEventListener('click', (function (d) {
      return function (ev) {
        var rect = ev.currentTarget.getBoundingClientRect();
        var minutes = Math.floor(((ev.clientY - rect.top) / HOUR_PX) * 2) * 30;
        on.openEvent(null, new Date(d.getFullYear(), d.getMonth(), d.getDate(), 0, minutes));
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

function timedEvent(p, day, next, on) {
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
  b.appendChild(el('div', 'truncate font-semibold', shownTitle(e)));
  b.appendChild(el('div', 'truncate text-gray-500', timeLabel(s) + ' – ' + timeLabel(en)));
  if (e.location) b.appendChild(el('div', 'truncate text-gray-500', e.location));
  b.title = shownTitle(e);
  markCancelled(b, e);
  b.addEventListener('click', function (ev) { ev.stopPropagation(); on.openEvent(e); });
  return b;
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

function renderSidebar(on) {
  var list = $('cal-sidebar-list');
  if (!list) return;
  list.replaceChildren();
  calendarGroups().forEach(function (g) {
    list.appendChild(el('div', 'mt-3 px-3 pb-1 text-[11px] font-semibold uppercase tracking-wide text-gray-400', g.title));
    g.calendars.forEach(function (c) {
      var row = el('div', 'cal-sidebar-item group flex items-center gap-2 rounded-md px-3 py-1.5 text-sm text-gray-700 hover:bg-gray-100');
      row.setAttribute('data-calendar-id', String(c.id));
      var box = el('input', 'h-4 w-4 shrink-0 cursor-pointer rounded border-gray-300');
      box.type = 'checkbox';
      box.checked = c.is_enabled !== false;
      box.style.accentColor = calColor(c);
      box.title = "Show this calendar's events";
      box.addEventListener('change', function () { on.toggleCalendar(c, box.checked); });
      row.appendChild(box);
      var text = el('div', 'min-w-0 flex-1');
      text.appendChild(el('div', 'truncate', c.name));
      if (c.is_shared) text.appendChild(el('div', 'truncate text-[11px] text-gray-400', c.owner_name || c.owner_email));
      row.appendChild(text);
      if (!c.is_shared) row.appendChild(iconButton('Share', ICON_SHARE, function () { on.share(c); }));
      row.appendChild(iconButton('Settings', ICON_GEAR, function () { on.settings(c); }));
      list.appendChild(row);
    });
  });
}

// ---- dialogs ----

export function openModal(id) {
  var m = $(id);
  m.classList.remove('hidden');
  var first = m.querySelector('input[type=text], select');
  if (first) setTimeout(function () { first.focus(); }, 0);
}
export function closeModals() {
  var ms = document.querySelectorAll('#cal-event-modal, #cal-calendar-modal, #cal-share-modal, #cal-settings-modal');
  for (var i = 0; i < ms.length; i++) ms[i].classList.add('hidden');
}
export function showError(id, text) {
  var e = $(id);
  e.textContent = text || '';
  e.classList.toggle('hidden', !text);
}

export function setAllDay(on, start, end) {
  $('cal-event-allday').checked = on;
  $('cal-event-start').type = on ? 'date' : 'datetime-local';
  $('cal-event-end').type = on ? 'date' : 'datetime-local';
  $('cal-event-start').value = start ? (on ? dateValue(start) : dateTimeValue(start)) : '';
  $('cal-event-end').value = end ? (on ? dateValue(end) : dateTimeValue(end)) : '';
}

export function swatchButton(color, selected, onPick, title) {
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

// A share's rights as four letters, lit when granted.
export function letters(s) {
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
