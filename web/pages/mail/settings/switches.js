// The switches: each saves itself; dark mode follows the top bar's toggle both ways, and
// notifications ask the device or the browser for permission first.
import { flashSaved, report, save } from './page.js';

function askPermission() {
  if (window.qvAndroid && typeof window.qvAndroid.requestNotificationPermission === 'function') {
    return Promise.resolve(window.qvAndroid.requestNotificationPermission()).then(Boolean, function () { return false; });
  }
  if (typeof window.qvDesktopRequestNotifications === 'function') {
    return window.qvDesktopRequestNotifications();
  }
  if (!('Notification' in window)) return Promise.resolve(false);
  if (Notification.permission === 'granted') return Promise.resolve(true);
  return Promise.resolve(Notification.requestPermission()).then(function (p) { return p === 'granted'; }, function () { return false; });
}

function onSwitch(box) {
  var key = box.dataset.setting;
  if (key === 'dark_mode') {
    var on = document.documentElement.classList.contains('dark');
    if (on !== box.checked && window.toggleDarkMode) { window.toggleDarkMode(); flashSaved('Saved'); return; }
    try { localStorage.setItem('quorvane-dark-mode', box.checked ? 'true' : 'false'); } catch (e) {}
    document.documentElement.classList.toggle('dark', box.checked);
    return report(save({ dark_mode: box.checked }));
  }
  if (key === 'notifications_enabled' && box.checked) {
    var note = document.getElementById('settings-notify-message');
    return askPermission().then(function (granted) {
      if (note) note.classList.toggle('hidden', granted);
      if (!granted) box.checked = false;
      window.__quorvaneNotifications = granted;
      return report(save({ notifications_enabled: granted }));
    });
  }
  var body = {};
  body[key] = box.checked;
  if (key === 'notifications_enabled') window.__quorvaneNotifications = false;
  report(save(body));
}

export function listenSwitches(page) {
  page.querySelectorAll('input[type=checkbox][data-setting]').forEach(function (box) {
    box.addEventListener('change', function () { onSwitch(box); });
  });
  document.addEventListener('qv:dark-mode', function (e) {
    var box = document.getElementById('settings-dark-mode');
    if (box) box.checked = !!e.detail;
  });
  var darkBox = document.getElementById('settings-dark-mode');
  if (darkBox) darkBox.checked = document.documentElement.classList.contains('dark');
}
