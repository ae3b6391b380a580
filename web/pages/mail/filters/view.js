// Drawing the filters page: the form's condition and action rows, and the list of rules as
// cards. What a click does comes in as an argument.
import { el } from '../../shared/dom.js';
import { ACTIONS, FIELDS, NEW_LABEL, OPERATORS, describeActions, describeConditions } from './state.js';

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
function removeButton(onRemove) {
  var b = el('button', 'shrink-0 rounded-md p-2 text-gray-400 hover:bg-red-50 hover:text-red-600');
  b.type = 'button';
  b.title = 'Remove';
  b.setAttribute('aria-label', 'Remove');
  b.textContent = '\u00d7';
  b.addEventListener('click', onRemove);
  return b;
}

// A condition row for c ({field, operator, value}, or none for a fresh one); onRemove(row).
export function conditionRow(c, onRemove) {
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
  row.append(field, op, value, flag, removeButton(function () { onRemove(row); }));
  sync();
  return row;
}

function labelSelect(labels, value) {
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

// An action row for a ({type, value}, or none), offering labels ([{name, depth}]); onRemove(row).
export function actionRow(a, labels, onRemove) {
  a = a || {};
  var row = el('div', 'filter-action flex flex-wrap items-center gap-2 sm:flex-nowrap');
  var type = select(ACTIONS, a.type || 'label', 'filter-type w-52');
  var pick = labelSelect(labels, a.type === 'label' || !a.type ? a.value : '');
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
  row.append(type, pick, fresh, removeButton(function () { onRemove(row); }));
  sync();
  return row;
}

export function stateBadge(badge, active) {
  badge.textContent = active ? 'Active' : 'Disabled';
  badge.className = 'filter-rule-state rounded-full px-2 py-0.5 text-xs font-medium ' +
    (active ? 'bg-green-100 text-green-800' : 'bg-gray-100 text-gray-500');
}
export function toggleTitle(active) { return active ? 'Disable this filter' : 'Enable this filter'; }

// A rule's card; on: {toggle(rule, box, badge), edit(rule), remove(rule)}.
export function ruleCard(rule, on) {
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
  toggle.title = toggleTitle(rule.is_active);
  toggle.setAttribute('aria-label', 'Active');
  toggle.addEventListener('change', function () { on.toggle(rule, toggle, badge); });
  var edit = el('button', 'filter-edit qv-secondary-btn px-3 py-1.5', 'Edit');
  edit.type = 'button';
  edit.addEventListener('click', function () { on.edit(rule); });
  var del = el('button', 'filter-delete inline-flex items-center justify-center rounded-lg border border-red-200 bg-white px-3 py-1.5 text-sm font-medium text-red-600 hover:bg-red-50', 'Delete');
  del.type = 'button';
  del.addEventListener('click', function () { on.remove(rule); });
  tools.append(toggle, edit, del);
  card.appendChild(tools);
  return card;
}

// The list of rules, or the empty list's notice.
export function renderList(box, rules, on) {
  box.replaceChildren();
  if (!Array.isArray(rules) || !rules.length) {
    var empty = el('div', 'filters-empty rounded-xl border border-dashed border-gray-300 px-6 py-12 text-center');
    empty.appendChild(el('p', 'text-sm font-medium text-gray-900', 'No filters yet. Create one above.'));
    empty.appendChild(el('p', 'mt-1 text-sm text-gray-500', 'Filters run on new mail as it arrives, and on your inbox when you ask.'));
    box.appendChild(empty);
    return;
  }
  rules.forEach(function (r) { box.appendChild(ruleCard(r, on)); });
}

// The list's failure in its place.
export function listFailed(box, text) {
  box.replaceChildren(el('div', 'qv-card text-sm text-red-700', text));
}
