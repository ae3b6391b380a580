// The filters page: lists the account's rules and creates, edits, toggles, deletes and runs
// them through /api/filters. Runs on every load of the page's content, full page or fragment.
(function () {
  'use strict';
  var page = document.getElementById('filters-page');
  if (!page || page.dataset.bound) return;
  page.dataset.bound = '1';

  var FIELDS = [
    ['from', 'From'], ['to', 'To'], ['subject', 'Subject'], ['body', 'Body'], ['has_attachment', 'Has attachment']
  ];
  var OPERATORS = [
    ['contains', 'contains'], ['not_contains', 'does not contain'], ['equals', 'is exactly'],
    ['starts_with', 'starts with'], ['ends_with', 'ends with']
  ];
  var ACTIONS = [
    ['label', 'Apply label'], ['mark_read', 'Mark as read'], ['mark_starred', 'Star it'],
    ['move_to_trash', 'Move to trash'], ['archive', 'Archive (skip the inbox)']
  ];
  var NEW_LABEL = '__new__';
  var NEW_LABEL_COLOR = '#6b7280';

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

  // A delegated mailbox is named by ?email= on the page; the API calls carry it on.
  var actingFor = new URLSearchParams(window.location.search).get('email');
  function api(path) {
    if (!actingFor) return path;
    return path + (path.indexOf('?') < 0 ? '?' : '&') + 'email=' + encodeURIComponent(actingFor);
  }
  function request(method, path, body) {
    var opts = { method: method, headers: {} };
    if (body !== undefined) {
      opts.headers['Content-Type'] = 'application/json';
      opts.body = JSON.stringify(body);
    }
    return fetch(api(path), opts).then(function (r) {
      return r.text().then(function (text) {
        var data = null;
        try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
        if (!r.ok) throw new Error((data && data.error) || ('Request failed (' + r.status + ')'));
        return data;
      });
    });
  }

  function el(tag, cls, text) {
    var n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = text;
    return n;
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

  // ---- Form rows --------------------------------------------------------------------------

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

  // The form as a rule, or an error text; new label names are collected for creation.
  function readForm() {
    var name = nameInput.value.trim();
    if (!name) return { error: 'Give the filter a name.' };
    var conditions = [];
    var missing = false;
    condBox.querySelectorAll('.filter-condition').forEach(function (row) {
      var field = row.querySelector('.filter-field').value;
      if (field === 'has_attachment') {
        conditions.push({ field: field, operator: 'equals', value: row.querySelector('.filter-flag').value });
        return;
      }
      var value = row.querySelector('.filter-value').value.trim();
      if (!value) { missing = true; return; }
      conditions.push({ field: field, operator: row.querySelector('.filter-operator').value, value: value });
    });
    if (missing) return { error: 'Every condition needs a value.' };
    if (!conditions.length) return { error: 'Add at least one condition.' };
    var actions = [];
    var newLabels = [];
    var error = '';
    actBox.querySelectorAll('.filter-action').forEach(function (row) {
      var type = row.querySelector('.filter-type').value;
      if (type !== 'label') { actions.push({ type: type }); return; }
      var pick = row.querySelector('.filter-label').value;
      var value = pick === NEW_LABEL ? row.querySelector('.filter-new-label').value.trim() : pick;
      if (!value) { error = 'Choose or name a label for the label action.'; return; }
      if (pick === NEW_LABEL && !labels.some(function (l) { return l.name.toLowerCase() === value.toLowerCase(); }))
        newLabels.push(value);
      actions.push({ type: 'label', value: value });
    });
    if (error) return { error: error };
    if (!actions.length) return { error: 'Add at least one action.' };
    return { rule: { name: name, conditions: conditions, actions: actions }, newLabels: newLabels };
  }

  function createLabels(names) {
    return names.reduce(function (p, name) {
      return p.then(function () { return request('POST', '/api/labels/create', { name: name, color: NEW_LABEL_COLOR }); });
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
          ? request('POST', '/api/filters/create', rule)
          : request('PUT', '/api/filters/update?id=' + editingId, rule);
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

  // ---- The list ---------------------------------------------------------------------------

  function fieldName(f) {
    for (var i = 0; i < FIELDS.length; i++) if (FIELDS[i][0] === f) return FIELDS[i][1];
    return f || 'Field';
  }
  function opName(o) {
    for (var i = 0; i < OPERATORS.length; i++) if (OPERATORS[i][0] === o) return OPERATORS[i][1];
    return o || 'contains';
  }
  function describeConditions(conds) {
    if (!Array.isArray(conds) || !conds.length) return 'Never (no conditions)';
    var groups = [];
    var byField = {};
    conds.forEach(function (c) {
      if (!c || typeof c !== 'object') return;
      var f = String(c.field || '').toLowerCase();
      if (!byField[f]) { byField[f] = []; groups.push(f); }
      var text = f === 'has_attachment'
        ? (String(c.value) === 'false' ? 'has no attachment' : 'has an attachment')
        : fieldName(f) + ' ' + opName(c.operator) + ' \u201c' + (c.value || '') + '\u201d';
      byField[f].push(text);
    });
    return 'If ' + groups.map(function (f) {
      var alts = byField[f];
      return alts.length > 1 ? '(' + alts.join(' or ') + ')' : alts[0];
    }).join(' and ');
  }
  function describeActions(acts) {
    if (!Array.isArray(acts) || !acts.length) return 'do nothing';
    return acts.map(function (a) {
      switch (a && a.type) {
        case 'label': return 'label \u201c' + (a.value || '') + '\u201d';
        case 'mark_read': return 'mark as read';
        case 'mark_starred': return 'star';
        case 'move_to_trash': return 'move to trash';
        case 'archive': return 'archive';
        default: return String((a && a.type) || 'unknown action').replace(/_/g, ' ');
      }
    }).join(', ');
  }

  function ruleCard(rule) {
    var card = el('article', 'filter-rule qv-card flex flex-col gap-3 sm:flex-row sm:items-center');
    card.dataset.filterId = rule.id;
    var info = el('div', 'min-w-0 flex-1');
    var head = el('div', 'flex flex-wrap items-center gap-2');
    head.appendChild(el('h3', 'filter-rule-name truncate text-sm font-semibold text-gray-900', rule.name || '(unnamed)'));
    var badge = el('span', 'filter-rule-state rounded-full px-2 py-0.5 text-xs font-medium ' +
      (rule.is_active ? 'bg-green-100 text-green-800' : 'bg-gray-100 text-gray-500'), rule.is_active ? 'Active' : 'Disabled');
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
      request('PUT', '/api/filters/update?id=' + rule.id, { is_active: toggle.checked })
        .then(function () {
          rule.is_active = toggle.checked;
          badge.textContent = rule.is_active ? 'Active' : 'Disabled';
          badge.className = 'filter-rule-state rounded-full px-2 py-0.5 text-xs font-medium ' +
            (rule.is_active ? 'bg-green-100 text-green-800' : 'bg-gray-100 text-gray-500');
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
      request('DELETE', '/api/filters/delete?id=' + rule.id)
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
    return request('GET', '/api/filters')
      .then(renderList)
      .catch(function (err) {
        listBox.replaceChildren(el('div', 'qv-card text-sm text-red-700', err.message || 'Failed to load filters'));
      });
  }

  // Non-system labels, each parent followed by its children (indented by depth).
  function loadLabels() {
    return request('GET', '/api/labels').then(function (all) {
      var list = Array.isArray(all) ? all : (all && Array.isArray(all.labels) ? all.labels : []);
      var own = list.filter(function (l) { return l && !l.is_system; });
      var ids = {};
      own.forEach(function (l) { ids[l.id] = true; });
      var kids = {};
      var roots = [];
      own.forEach(function (l) {
        var p = l.parent_id && l.parent_id.Valid && ids[l.parent_id.Int64] ? l.parent_id.Int64 : null;
        if (p === null) roots.push(l); else (kids[p] = kids[p] || []).push(l);
      });
      var out = [];
      var seen = {};
      (function walk(list, depth) {
        list.forEach(function (l) {
          if (seen[l.id]) return;
          seen[l.id] = true;
          out.push({ name: l.name, depth: depth });
          walk(kids[l.id] || [], depth + 1);
        });
      })(roots, 0);
      labels = out;
    }).catch(function () { labels = []; });
  }

  document.getElementById('filters-run').addEventListener('click', function () {
    var btn = this;
    btn.disabled = true;
    request('POST', '/api/filters/run-on-inbox')
      .then(function (d) {
        showStatus('Filters ran on ' + d.processed + ' inbox message' + (d.processed === 1 ? '' : 's') +
          ': ' + d.matched + ' matched.');
      })
      .catch(function (err) { showStatus(err.message, 'error'); })
      .then(function () { btn.disabled = false; });
  });

  loadLabels().then(loadFilters);
})();
