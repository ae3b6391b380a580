// The filters page's script (js/filters.js): lists the account's rules and creates, edits,
// toggles, deletes and runs them through /api/filters. Runs on every load of the page's
// content, full page or fragment, once per content (a data-bound mark).
//
// Layers: state.js (the rules' rules) -> page.js (elements, API calls, notices) -> view.js (rows
// and cards) -> form.js (the rule form) and list.js (the list) -> this module. Sets nothing on
// window.
import { findElements } from './page.js';
import { listenForm, loadLabels } from './form.js';
import { listenRun, loadFilters } from './list.js';

var page = document.getElementById('filters-page');
if (page && !page.dataset.bound) {
  page.dataset.bound = '1';
  findElements();
  listenForm(loadFilters);
  listenRun();
  loadLabels().then(loadFilters);
}
