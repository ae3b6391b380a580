// The filters page's rules, without the page: the choices a rule offers, the rule a form's
// values make (or why they make none), a rule in words, and the labels a rule can name, each
// parent before its children.

export const FIELDS = [
  ['from', 'From'], ['to', 'To'], ['subject', 'Subject'], ['body', 'Body'], ['has_attachment', 'Has attachment']
];
export const OPERATORS = [
  ['contains', 'contains'], ['not_contains', 'does not contain'], ['equals', 'is exactly'],
  ['starts_with', 'starts with'], ['ends_with', 'ends with']
];
export const ACTIONS = [
  ['label', 'Apply label'], ['mark_read', 'Mark as read'], ['mark_starred', 'Star it'],
  ['move_to_trash', 'Move to trash'], ['archive', 'Archive (skip the inbox)']
];
// The label choice that asks for a new label's name.
export const NEW_LABEL = '__new__';
export const NEW_LABEL_COLOR = '#6b7280';

// path for the mailbox the page acts for (?email= of a delegated mailbox), when there is one.
export function actingForPath(path, actingFor) {
  if (!actingFor) return path;
  return path + (path.indexOf('?') < 0 ? '?' : '&') + 'email=' + encodeURIComponent(actingFor);
}

function hasLabelNamed(labels, name) {
  return labels.some(function (l) { return l.name.toLowerCase() === name.toLowerCase(); });
}

// The rule of a form's values, or an error text. conditions: [{field, operator, value, flag}]
// as the rows hold them; actions: [{type, pick, fresh}] (pick the label chosen, fresh the name
// typed for a new one). New label names the labels do not hold yet are collected for creation.
export function ruleFromForm(name, conditions, actions, labels) {
  name = name.trim();
  if (!name) return { error: 'Give the filter a name.' };
  var conds = [];
  var missing = false;
  conditions.forEach(function (c) {
    if (c.field === 'has_attachment') {
      conds.push({ field: c.field, operator: 'equals', value: c.flag });
      return;
    }
    var value = c.value.trim();
    if (!value) { missing = true; return; }
    conds.push({ field: c.field, operator: c.operator, value: value });
  });
  if (missing) return { error: 'Every condition needs a value.' };
  if (!conds.length) return { error: 'Add at least one condition.' };
  var acts = [];
  var newLabels = [];
  var error = '';
  actions.forEach(function (a) {
    if (a.type !== 'label') { acts.push({ type: a.type }); return; }
    var value = a.pick === NEW_LABEL ? a.fresh.trim() : a.pick;
    if (!value) { error = 'Choose or name a label for the label action.'; return; }
    if (a.pick === NEW_LABEL && !hasLabelNamed(labels, value)) newLabels.push(value);
    acts.push({ type: 'label', value: value });
  });
  if (error) return { error: error };
  if (!acts.length) return { error: 'Add at least one action.' };
  return { rule: { name: name, conditions: conds, actions: acts }, newLabels: newLabels };
}

function choiceName(choices, key, fallback) {
  for (var i = 0; i < choices.length; i++) if (choices[i][0] === key) return choices[i][1];
  return key || fallback;
}

// "If From contains “a” and (Subject contains “b” or Subject contains “c”)": conditions on the
// same field are alternatives.
export function describeConditions(conds) {
  if (!Array.isArray(conds) || !conds.length) return 'Never (no conditions)';
  var groups = [];
  var byField = {};
  conds.forEach(function (c) {
    if (!c || typeof c !== 'object') return;
    var f = String(c.field || '').toLowerCase();
    if (!byField[f]) { byField[f] = []; groups.push(f); }
    var text = f === 'has_attachment'
      ? (String(c.value) === 'false' ? 'has no attachment' : 'has an attachment')
      : choiceName(FIELDS, f, 'Field') + ' ' + choiceName(OPERATORS, c.operator, 'contains') + ' \u201c' + (c.value || '') + '\u201d';
    byField[f].push(text);
  });
  return 'If ' + groups.map(function (f) {
    var alts = byField[f];
    return alts.length > 1 ? '(' + alts.join(' or ') + ')' : alts[0];
  }).join(' and ');
}

export function describeActions(acts) {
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

// The answer of /api/labels (a list, or {labels}) as the non-system labels, each parent
// followed by its children, with their depth; a label whose parent is not among them is a root.
export function labelTree(all) {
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
  (function walk(level, depth) {
    level.forEach(function (l) {
      if (seen[l.id]) return;
      seen[l.id] = true;
      out.push({ name: l.name, depth: depth });
      walk(kids[l.id] || [], depth + 1);
    });
  })(roots, 0);
  return out;
}

// "Filters ran on 3 inbox messages: 1 matched."
export function runSummary(d) {
  return 'Filters ran on ' + d.processed + ' inbox message' + (d.processed === 1 ? '' : 's') + ': ' + d.matched + ' matched.';
}
