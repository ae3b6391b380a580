// The page's tabs switch sections in place (no page load) and keep the section in the address's
// fragment; the API keys load when their tab shows. Also the mail-link registration.
import { flashSaved, toast } from './page.js';
import { loadKeys } from './api-keys.js';

export function listenTabs(page) {
  var tabs = page.querySelectorAll('[data-settings-tab]');
  function showTab(name) {
    var found = false;
    tabs.forEach(function (t) { var on = t.dataset.settingsTab === name; t.classList.toggle('qv-current', on); found = found || on; });
    if (!found) return;
    page.querySelectorAll('.qv-settings-section').forEach(function (s) { s.classList.toggle('hidden', s.id !== name); });
    if (name === 'api-keys') loadKeys();
  }
  tabs.forEach(function (t) {
    t.addEventListener('click', function (e) {
      e.preventDefault();
      showTab(t.dataset.settingsTab);
      history.replaceState(history.state, '', '#' + t.dataset.settingsTab);
    });
  });
  if (tabs.length && window.location.hash) showTab(window.location.hash.slice(1));
}

export function listenMailto() {
  var mailto = document.getElementById('mailto-register');
  if (mailto) mailto.addEventListener('click', function () {
    try {
      navigator.registerProtocolHandler('mailto', window.location.origin + '/compose?mailto=%s');
      flashSaved('Registered');
    } catch (e) {
      toast('This browser cannot register mailto links', 'error');
    }
  });
}
