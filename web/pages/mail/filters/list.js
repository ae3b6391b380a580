// The list of rules: loading it, switching a rule on or off, editing and deleting one, and
// running the rules on the inbox.
import { call, els, showStatus } from './page.js';
import { runSummary } from './state.js';
import { listFailed, renderList, stateBadge, toggleTitle } from './view.js';
import { closeForm, editing, openForm } from './form.js';

function toggle(rule, box, badge) {
  box.disabled = true;
  call('PUT', '/api/filters/update?id=' + rule.id, { is_active: box.checked })
    .then(function () {
      rule.is_active = box.checked;
      stateBadge(badge, rule.is_active);
      box.title = toggleTitle(rule.is_active);
    })
    .catch(function (err) { box.checked = !box.checked; showStatus(err.message, 'error'); })
    .then(function () { box.disabled = false; });
}

function remove(rule) {
  if (!confirm('Delete the filter "' + (rule.name || '') + '"?')) return;
  call('DELETE', '/api/filters/delete?id=' + rule.id)
    .then(function () {
      if (editing() === rule.id) closeForm();
      showStatus('Filter "' + (rule.name || '') + '" deleted.');
      return loadFilters();
    })
    .catch(function (err) { showStatus(err.message, 'error'); });
}

var cardActions = { toggle: toggle, edit: openForm, remove: remove };

export function loadFilters() {
  return call('GET', '/api/filters')
    .then(function (rules) { renderList(els['filters-list'], rules, cardActions); })
    .catch(function (err) { listFailed(els['filters-list'], err.message || 'Failed to load filters'); });
}

export function listenRun() {
  document.getElementById('filters-run').addEventListener('click', function () {
    var btn = this;
    btn.disabled = true;
    call('POST', '/api/filters/run-on-inbox')
      .then(function (d) { showStatus(runSummary(d)); })
      .catch(function (err) { showStatus(err.message, 'error'); })
      .then(function () { btn.disabled = false; });
  });
}
