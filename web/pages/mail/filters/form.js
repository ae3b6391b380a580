// The rule form: new or edit, its condition and action rows, the labels a rule can name (new
// ones created on save), and the save itself.
import { call, els, showError, showStatus } from './page.js';
import { NEW_LABEL_COLOR, labelTree, ruleFromForm } from './state.js';
import { actionRow, conditionRow } from './view.js';

var labels = [];      // non-system labels, parents before their children, with depth
var editingId = null;

// The id of the rule being edited, null for a new one or a closed form.
export function editing() { return editingId; }

// A row's box never stays empty: removing its last row puts a fresh one in.
function addCondition(c) {
  var box = els['filter-conditions'];
  var row = conditionRow(c, function (r) { r.remove(); if (!box.children.length) addCondition(); });
  box.appendChild(row);
  return row;
}
function addAction(a) {
  var box = els['filter-actions'];
  var row = actionRow(a, labels, function (r) { r.remove(); if (!box.children.length) addAction(); });
  box.appendChild(row);
  return row;
}

export function openForm(rule) {
  editingId = rule ? rule.id : null;
  els['filter-form-title'].textContent = rule ? 'Edit filter' : 'New filter';
  els['filter-save'].textContent = rule ? 'Save' : 'Create';
  els['filter-name'].value = rule ? rule.name : '';
  els['filter-conditions'].replaceChildren();
  els['filter-actions'].replaceChildren();
  var conds = rule && Array.isArray(rule.conditions) ? rule.conditions : [];
  var acts = rule && Array.isArray(rule.actions) ? rule.actions : [];
  if (conds.length) conds.forEach(function (c) { addCondition(c); }); else addCondition();
  if (acts.length) acts.forEach(function (a) { addAction(a); }); else addAction();
  showError('');
  els['filter-form'].classList.remove('hidden');
  els['filter-form'].scrollIntoView({ block: 'nearest', behavior: 'smooth' });
  els['filter-name'].focus();
}
export function closeForm() {
  els['filter-form'].classList.add('hidden');
  editingId = null;
  showError('');
}

// The form's values as a rule, or an error text (state.js).
function readForm() {
  var conditions = Array.prototype.map.call(els['filter-conditions'].querySelectorAll('.filter-condition'), function (row) {
    return {
      field: row.querySelector('.filter-field').value, operator: row.querySelector('.filter-operator').value,
      value: row.querySelector('.filter-value').value, flag: row.querySelector('.filter-flag').value
    };
  });
  var actions = Array.prototype.map.call(els['filter-actions'].querySelectorAll('.filter-action'), function (row) {
    return { type: row.querySelector('.filter-type').value, pick: row.querySelector('.filter-label').value, fresh: row.querySelector('.filter-new-label').value };
  });
  return ruleFromForm(els['filter-name'].value, conditions, actions, labels);
}

export function loadLabels() {
  return call('GET', '/api/labels').then(function (all) { labels = labelTree(all); }).catch(function () { labels = []; });
}
function createLabels(names) {
  return names.reduce(function (p, name) {
    return p.then(function () { return call('POST', '/api/labels/create', { name: name, color: NEW_LABEL_COLOR }); });
  }, Promise.resolve());
}

// onSaved() reloads the list after a rule was created or saved.
export function listenForm(onSaved) {
  var form = els['filter-form'];
  form.addEventListener('submit', function (e) {
    e.preventDefault();
    var got = readForm();
    if (got.error) return showError(got.error);
    showError('');
    els['filter-save'].disabled = true;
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
        return onSaved();
      })
      .catch(function (err) { showError(err.message); })
      .then(function () { els['filter-save'].disabled = false; });
  });
  form.querySelectorAll('.filter-cancel').forEach(function (b) { b.addEventListener('click', closeForm); });
  document.getElementById('filter-add-condition').addEventListener('click', function () {
    addCondition().querySelector('.filter-value').focus();
  });
  document.getElementById('filter-add-action').addEventListener('click', function () { addAction(); });
  document.getElementById('filters-new').addEventListener('click', function () { openForm(null); });
}
