// The filters page's script (js/filters.js): lists the account's rules and creates, edits,
// toggles, deletes and runs them through /api/filters. Runs on every load of the page's
// content, full page or fragment; the rules are in state.js.
import { el } from '../../shared/dom.js';
import { request } from '../../shared/request.js';
import {
  FIELDS, OPERATORS, ACTIONS, NEW_LABEL, NEW_LABEL_COLOR, actingForPath, ruleFromForm, describeConditions,
  describeActions, labelTree, runSummary
} from './state.js';

function start() {
  var form = document.getElementById('filter-form');
  var nameInput = document.getElementById('filter-name');
  var condBox = document.getElementById('filter-conditions');
  var actBox = document.getElementById('filter-actions');
  var errorBox = document.getElementById('filter-error');
  var listBox = document.getElementById('filters-list');
  var statusBox = document.getElementById('filters-status');
  var saveBtn = document.getElementById('filter-save');
  var labels = [];      // non-system labels, parents before their children, with depth
  var editingId = null;

  // A delegated mailbox is named by ?email= on the page; the API calls carry it on. A 401 is
  // shown like any refusal.
  var actingFor = new URLSearchParams(window.location.search).get('email');
  function call(method, path, body) {
    return request(method, actingForPath(path, actingFor), body, undefined, { signedOut: false });
  }

  function option(value, text, selected) {
    var o = el('option', '', text);
    o.value = value;
    if (selected) o.selected = true;
    return o;
  }
  function select(choices, value, cls) {
    var s = el('select', 'qv-input rounded-md border border-gray-300 bg-white px-2 py-2 text-sm focus:border-blue-500 focus:outline-none ' + (cls || ''));
    choices.forEach(function (c) { s.appendChild(option(c[0], c[1], c[0] === value)); });
    return s;
  }
  function removeButton(row, box) {
    var b = el('button', 'shrink-0 rounded-md p-2 text-gray-400 hover:bg-red-50 hover:text-red-600');
    b.type = 'button';
    b.title = 'Remove';
    b.setAttribute('aria-label', 'Remove');
    b.textContent = '\u00d7';
    b.addEventListener('click', function () {
      row.remove();
      if (!box.children.length) (box === condBox ? addCondition : addAction)();
    });
    return b;
  }
  function showStatus(text, kind) {
    statusBox.textContent = text;
    statusBox.className = 'mt-4 rounded-lg border border-l-4 border-gray-200 bg-gray-50 px-4 py-2.5 text-sm text-gray-700 ' +
      (kind === 'error' ? 'border-l-red-500' : 'border-l-blue-500');
    clearTimeout(statusBox.__t);
    statusBox.__t = setTimeout(function () { statusBox.classList.add('hidden'); }, 6000);
  }
  function showError(text) {
    errorBox.textContent = text;
    errorBox.classList.toggle('hidden', !text);
  }

  // ---- Form rows ----------------------------------------------------------------------------

  function addCondition(c) {
    c = c || {};
    var row = el('div', 'filter-condition flex flex-wrap items-center gap-2 sm:flex-nowrap');
    var field = select(FIELDS, c.field || 'from', 'filter-field w-36');
    var op = select(OPERATORS, c.operator || 'contains', 'filter-operator w-40');
    var value = el('input', 'filter-value qv-input min-w-0 flex-1 rounded-md border border-gray-300 px-3 py-2 text-sm focus:border-blue-500 focus:outline-none');
    value.type = 'text';
    value.placeholder = 'Value';
    value.value = c.value || '';
    var flag = select([['true', 'Yes'], ['false', 'No']], c.value === 'false' ? 'false' : 'true', 'filter-flag flex-1');
    function sync() {
      var isFlag = field.value === 'has_attachment';
      op.classList.toggle('hidden', isFlag);
      value.classList.toggle('hidden', isFlag);
      flag.classList.toggle('hidden', !isFlag);
    }
    field.addEventListener('change', sync);
    row.append(field, op, value, flag, removeButton(row, condBox));
    sync();
    condBox.appendChild(row);
    return row;
  }

  function labelSelect(value) {
    var s = el('select', 'filter-label qv-input min-w-0 flex-1 rounded-md border border-gray-300 bg-white px-2 py-2 text-sm focus:border-blue-500 focus:outline-none');
    s.appendChild(option('', 'Choose a label…', !value));
    var found = false;
    labels.forEach(function (l) {
      var pad = new Array(l.depth + 1).join('\u00a0\u00a0\u00a0\u00a0');
      var on = !!value && l.name.toLowerCase() === value.toLowerCase();
      found = found || on;
      s.appendChild(option(l.name, pad + l.name, on));
    });
    // A rule may name a label that does not exist yet (the engine creates it).
    if (value && !found) s.appendChild(option(value, value, true));
    s.appendChild(option(NEW_LABEL, '+ New label…', false));
    return s;
  }

  function addAction(a) {
    a = a || {};
    var row = el('div', 'filter-action flex flex-wrap items-center gap-2 sm:flex-nowrap');
    var type = select(ACTIONS, a.type || 'label', 'filter-type w-52');
    var pick = labelSelect(a.type === 'label' || !a.type ? a.value : '');
    var fresh = el('input', 'filter-new-label qv-input hidden min-w-0 flex-1 rounded-md border border-gray-300 px-3 py-2 text-sm focus:border-blue-500 focus:outline-none');
    fresh.type = 'text';
    fresh.placeholder = 'New label name';
    function sync() {
      var isLabel = type.value === 'label';
      pick.classList.toggle('hidden', !isLabel);
      fresh.classList.toggle('hidden', !isLabel || pick.value !== NEW_LABEL);
      if (isLabel && pick.value === NEW_LABEL) fresh.focus();
    }
    type.addEventListener('change', sync);
    pick.addEventListener('change', sync);
    row.append(type, pick, fresh, removeButton(row, actBox));
    sync();
    actBox.appendChild(row);
    return row;
  }

  function openForm(rule) {
    editingId = rule ? rule.id : null;
    document.getElementById('filter-form-title').textContent = rule ? 'Edit filter' : 'New filter';
    saveBtn.textContent = rule ? 'Save' : 'Create';
    nameInput.value = rule ? rule.name : '';
    condBox.replaceChildren();
    actBox.replaceChildren();
    var conds = rule && Array.isArray(rule.conditions) ? rule.conditions : [];
    var acts = rule && Array.isArray(rule.actions) ? rule.actions : [];
    if (conds.length) conds.forEach(function (c) { addCondition(c); }); else addCondition();
    if (acts.length) acts.forEach(function (a) { addAction(a); }); else addAction();
    showError('');
    form.classList.remove('hidden');
    form.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
    nameInput.focus();
  }
  function closeForm() {
    form.classList.add('hidden');
    editingId = null;
    showError('');
  }

  // The form's values as a rule, or an error text (state.js).
  function readForm() {
    var conditions = Array.prototype.map.call(condBox.querySelectorAll('.filter-condition'), function (row) {
      return {
        field: row.querySelector('.filter-field').value, operator: row.querySelector('.filter-operator').value,
        value: row.querySelector('.filter-value').value, flag: row.querySelector('.filter-flag').value
      };
    });
    var actions = Array.prototype.map.call(actBox.querySelectorAll('.filter-action'), function (row) {
      return { type: row.querySelector('.filter-type').value, pick: row.querySelector('.filter-label').value, fresh: row.querySelector('.filter-new-label').value };
    });
    return ruleFromForm(nameInput.value, conditions, actions, labels);
  }

  function createLabels(names) {
    return names.reduce(function (p, name) {
      return p.then(function () { return call('POST', '/api/labels/create', { name: name, color: NEW_LABEL_COLOR }); });
    }, Promise.resolve());
  }

  form.addEventListener('submit', function (e) {
    e.preventDefault();
    var got = readForm();
    if (got.error) return showError(got.error);
    showError('');
    saveBtn.disabled = true;
    var rule = got.rule;
    rule.is_active = true;
    createLabels(got.newLabels)
      .then(function () {
        if (got.newLabels.length) loadLabels();
        return editingId === null
          ? call('POST', '/api/filters/create', rule)
          : call('PUT', '/api/filters/update?id=' + editingId, rule);
      })
      .then(function () {
        var wasEdit = editingId !== null;
        closeForm();
        showStatus(wasEdit ? 'Filter "' + rule.name + '" saved.' : 'Filter "' + rule.name + '" created.');
        return loadFilters();
      })
      .catch(function (err) { showError(err.message); })
      .then(function () { saveBtn.disabled = false; });
  });
  form.querySelectorAll('.filter-cancel').forEach(function (b) { b.addEventListener('click', closeForm); });
  document.getElementById('filter-add-condition').addEventListener('click', function () {
    addCondition().querySelector('.filter-value').focus();
  });
  document.getElementById('filter-add-action').addEventListener('click', function () { addAction(); });
  document.getElementById('filters-new').addEventListener('click', function () { openForm(null); });

  // ---- The list -----------------------------------------------------------------------------

  function stateBadge(badge, active) {
    badge.textContent = active ? 'Active' : 'Disabled';
    badge.className = 'filter-rule-state rounded-full px-2 py-0.5 text-xs font-medium ' +
      (active ? 'bg-green-100 text-green-800' : 'bg-gray-100 text-gray-500');
  }
  function ruleCard(rule) {
    var card = el('article', 'filter-rule qv-card flex flex-col gap-3 sm:flex-row sm:items-center');
    card.dataset.filterId = rule.id;
    var info = el('div', 'min-w-0 flex-1');
    var head = el('div', 'flex flex-wrap items-center gap-2');
    head.appendChild(el('h3', 'filter-rule-name truncate text-sm font-semibold text-gray-900', rule.name || '(unnamed)'));
    var badge = el('span');
    stateBadge(badge, rule.is_active);
    head.appendChild(badge);
    info.appendChild(head);
    info.appendChild(el('p', 'filter-rule-description mt-1 text-sm text-gray-500',
      describeConditions(rule.conditions) + ' \u2192 ' + describeActions(rule.actions) + '.'));
    card.appendChild(info);

    var tools = el('div', 'flex shrink-0 items-center gap-2');
    var toggle = el('input', 'filter-toggle qv-switch');
    toggle.type = 'checkbox';
    toggle.checked = !!rule.is_active;
    toggle.title = rule.is_active ? 'Disable this filter' : 'Enable this filter';
    toggle.setAttribute('aria-label', 'Active');
    toggle.addEventListener('change', function () {
      toggle.disabled = true;
      call('PUT', '/api/filters/update?id=' + rule.id, { is_active: toggle.checked })
        .then(function () {
          rule.is_active = toggle.checked;
          stateBadge(badge, rule.is_active);
          toggle.title = rule.is_active ? 'Disable this filter' : 'Enable this filter';
        })
        .catch(function (err) { toggle.checked = !toggle.checked; showStatus(err.message, 'error'); })
        .then(function () { toggle.disabled = false; });
    });
    var edit = el('button', 'filter-edit qv-secondary-btn px-3 py-1.5', 'Edit');
    edit.type = 'button';
    edit.addEventListener('click', function () { openForm(rule); });
    var del = el('button', 'filter-delete inline-flex items-center justify-center rounded-lg border border-red-200 bg-white px-3 py-1.5 text-sm font-medium text-red-600 hover:bg-red-50', 'Delete');
    del.type = 'button';
    del.addEventListener('click', function () {
      if (!confirm('Delete the filter "' + (rule.name || '') + '"?')) return;
      call('DELETE', '/api/filters/delete?id=' + rule.id)
        .then(function () {
          if (editingId === rule.id) closeForm();
          showStatus('Filter "' + (rule.name || '') + '" deleted.');
          return loadFilters();
        })
        .catch(function (err) { showStatus(err.message, 'error'); });
    });
    tools.append(toggle, edit, del);
    card.appendChild(tools);
    return card;
  }

  function renderList(rules) {
    listBox.replaceChildren();
    if (!Array.isArray(rules) || !rules.length) {
      var empty = el('div', 'filters-empty rounded-xl border border-dashed border-gray-300 px-6 py-12 text-center');
      empty.appendChild(el('p', 'text-sm font-medium text-gray-900', 'No filters yet. Create one above.'));
      empty.appendChild(el('p', 'mt-1 text-sm text-gray-500', 'Filters run on new mail as it arrives, and on your inbox when you ask.'));
      listBox.appendChild(empty);
      return;
    }
    rules.forEach(function (r) { listBox.appendChild(ruleCard(r)); });
  }

  function loadFilters() {
    return call('GET', '/api/filters')
      .then(renderList)
      .catch(function (err) {
        listBox.replaceChildren(el('div', 'qv-card text-sm text-red-700', err.message || 'Failed to load filters'));
      });
  }

  function loadLabels() {
    return call('GET', '/api/labels').then(function (all) { labels = labelTree(all); }).catch(function () { labels = []; });
  }

  document.getElementById('filters-run').addEventListener('click', function () {
    var btn = this;
    btn.disabled = true;
    call('POST', '/api/filters/run-on-inbox')
      .then(function (d) { showStatus(runSummary(d)); })
      .catch(function (err) { showStatus(err.message, 'error'); })
      .then(function () { btn.disabled = false; });
  });

  loadLabels().then(loadFilters);
}

var page = document.getElementById('filters-page');
if (page && !page.dataset.bound) {
  page.dataset.bound = '1';
  start();
}
