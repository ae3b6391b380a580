// The header's search: each area searches its own way; mail shows the list of the label in view.

import { mailSearchURL } from './state.js';
import { updateSearchButtons } from './page.js';

export function installSearch() {
  window.doSearch = function () {
    var input = document.getElementById('search-input');
    var q = input ? input.value.trim() : '';
    var view = document.body.dataset.view;
    if (view === 'calendar') { if (window.calSearch) window.calSearch(q); return; }
    if (view === 'chat') { if (window.chatSearch) window.chatSearch(q); return; }
    if (view === 'notes') { window.location.href = '/notes' + (q ? '?q=' + encodeURIComponent(q) : ''); return; }
    if (view === 'contacts') { window.htmxNavigate('/contacts' + (q ? '?q=' + encodeURIComponent(q) : '')); return; }
    // A search shows a list: from an open message, the list of its label (the id is dropped).
    var sort = new URLSearchParams(window.location.search).get('sort');
    window.htmxNavigate(mailSearchURL(window.location.pathname, window.__quorvaneEmail, q, sort));
  };
  window.clearSearch = function () {
    var input = document.getElementById('search-input');
    if (input) input.value = '';
    updateSearchButtons();
    window.doSearch();
  };
}
