// The calendar page: month, week and day views over the events the server sends, the event,
// new-calendar, share and settings dialogs, and the sidebar's list of calendars. Titles,
// locations, descriptions and names come from other people (and from mail invitations), so
// they are only ever written as text, never as markup.
//
// The modules are bundled into js/calendar.js by scripts/build-pages.sh: state.js (the state and
// what follows from it, no DOM), view.js (drawing); this one holds what the reader's clicks and
// keys do, and starts the page.
import { el } from '../shared/dom.js';
import { request as send } from '../shared/request.js';
import { SWATCHES, VIEWS, endToSend, eventFields, fetchRange, fieldDate, isCancelled, startOfDay, state, step } from './state.js';
import { $, closeModals, letters, openModal, render as draw, setAllDay, showError, showStatus, swatchButton } from './view.js';

// The calendar's answers: a 401 is a refusal like another, and one without the server's text
// says what the server answered.
var WORDING = { signedOut: false, cache: 'default', failText: function (status, text) { return text || ('HTTP ' + status); } };
function request(method, url, body) {
  return send(method, url, body, undefined, WORDING).then(function (d) { return d || {}; });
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

var boot = window.__qvCalendar || {};
state.email = boot.email || '';
state.calendars = boot.calendars || [];
state.events = boot.events || [];
try { state.view = localStorage.getItem('qvCalView') || 'month'; } catch (e) {}
if (VIEWS.indexOf(state.view) < 0) state.view = 'month';

var ON = {
  openEvent: function (e, at) { openEventModal(e, at); },
  showDay: function (d) { state.cursor = d; setView('day'); },
  toggleCalendar: function (c, on) { saveSettings(c, c.color_override || '', on); },
  share: function (c) { openShareModal(c); },
  settings: function (c) { openSettingsModal(c); }
};
function render() { draw(ON); }

// ---- dialogs ----

function openEventModal(e, at) {
  if (!state.calendars.length) { openCalModal({ at: at || null }); return; }
  state.pendingEvent = null;
  state.editing = e || null;
  showError('cal-event-error', '');
  $('cal-event-heading').textContent = e ? 'Edit event' : 'New event';
  $('cal-event-delete').classList.toggle('hidden', !e);
  $('cal-event-cancelled').classList.toggle('hidden', !isCancelled(e));
  $('cal-event-delete').textContent = isCancelled(e) ? 'Remove from calendar' : 'Delete';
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
    var f = eventFields(e);
    setAllDay(f.allDay, f.start, f.end);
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
  var end = endToSend(allDay, $('cal-event-end').value);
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


var newCalColor = SWATCHES[0];
function renderNewCalSwatches() {
  var box = $('cal-calendar-swatches');
  box.replaceChildren();
  SWATCHES.forEach(function (c) {
    box.appendChild(swatchButton(c, c === newCalColor, function (picked) { newCalColor = picked; renderNewCalSwatches(); }));
  });
}
// pending: the new event to open once the calendar is made (the first calendar, asked for by
// "Add Event"); absent for a calendar on its own.
function openCalModal(pending) {
  state.pendingEvent = pending || null;
  $('cal-calendar-hint').classList.toggle('hidden', !state.pendingEvent);
  newCalColor = SWATCHES[0];
  $('cal-calendar-name').value = '';
  showError('cal-calendar-error', '');
  renderNewCalSwatches();
  openModal('cal-calendar-modal');
}
window.calOpenCalModal = function () { openCalModal(null); };

function createCalendar(ev) {
  ev.preventDefault();
  var name = $('cal-calendar-name').value;
  if (!name.trim()) { showError('cal-calendar-error', 'Give the calendar a name.'); return; }
  var pending = state.pendingEvent;
  request('POST', '/calendar/create', { name: name, color: newCalColor }).then(function (made) {
    closeModals();
    return fetchEvents().then(function () {
      if (!pending || !state.calendars.length) return;
      openEventModal(null, pending.at);
      if (made.id) $('cal-event-calendar').value = String(made.id);
    });
  }).catch(function (err) { showError('cal-calendar-error', err.message); });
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
function go(dir) {
  var refetch = step(dir);
  render();
  if (refetch) fetchEvents();
}

function init() {
  if (!$('calendar-page')) return;
  $('cal-today').addEventListener('click', function () {
    state.cursor = startOfDay(new Date());
    render();
    fetchEvents();
  });
  $('cal-prev').addEventListener('click', function () { go(-1); });
  $('cal-next').addEventListener('click', function () { go(1); });
  var buttons = document.querySelectorAll('.cal-view-btn');
  for (var i = 0; i < buttons.length; i++) {
    buttons[i].addEventListener('click', function (ev) { setView(ev.currentTarget.getAttribute('data-cal-view')); });
  }
  $('cal-event-form').addEventListener('submit', saveEvent);
  $('cal-event-delete').addEventListener('click', deleteEvent);
  $('cal-event-allday').addEventListener('change', function () {
    var on = $('cal-event-allday').checked;
    var s = $('cal-event-start').value, e = $('cal-event-end').value;
    setAllDay(on, fieldDate(s, 9), fieldDate(e, 10));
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
