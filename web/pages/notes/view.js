// The notes page's view: the note list, the editor column, the toolbar and label chips, the
// title and the body as groups of lines, drawn from the state. The row clicks are handled once
// for the list by main.js; the raw line box comes from editor.js.

import { el as node, svgIcon } from '../shared/dom.js';
import { LIST_LINE, buildGroups, canEdit, localPart, rowTitle, state } from './state.js';
import { els, isPhone, markdown, markdownInline, when } from './page.js';

export function chip(text, colour, tip) {
  var c = node('span', 'inline-flex max-w-[10rem] items-center truncate rounded-full px-2 py-0.5 text-[11px] font-medium', text);
  if (colour) { c.style.color = colour; c.style.backgroundColor = colour + '20'; }
  else c.className += ' bg-gray-100 text-gray-600';
  if (tip) c.title = tip;
  return c;
}

var SHEET_ICON = 'M4 4h16v16H4zM4 10h16M4 15h16M10 4v16';

export function renderList() {
  var n = state.notes.length;
  els.count.textContent = n ? n + (n === 1 ? ' note' : ' notes') : '';
  els.list.textContent = '';
  els.listEmpty.classList.toggle('hidden', n > 0);
  state.notes.forEach(function (note) {
    var li = node('li', 'qv-note-row cursor-pointer px-4 py-3 hover:bg-gray-50');
    li.dataset.id = note.id;
    li.draggable = true;
    if (state.note && state.note.id === note.id) li.classList.add('qv-current');
    var head = node('div', 'flex items-center gap-2');
    var t = rowTitle(note);
    if (note.kind === 'sheet') {
      var ic = node('span', 'qv-note-icon flex h-5 w-5 shrink-0 items-center justify-center rounded bg-emerald-50 text-emerald-600');
      ic.appendChild(svgIcon(SHEET_ICON, 'h-3.5 w-3.5'));
      head.appendChild(ic);
    }
    head.appendChild(node('p', 'min-w-0 flex-1 truncate text-sm font-medium text-gray-900', t.title));
    li.appendChild(head);
    var rows = String(note.body || '').split(/\r|\n/).length;
    var sub = note.kind === 'sheet' ? rows + (rows === 1 ? ' row' : ' rows') : t.snippet;
    if (sub) li.appendChild(node('p', 'mt-0.5 truncate text-xs text-gray-500', sub));
    var chips = node('div', 'mt-1.5 flex flex-wrap items-center gap-1');
    (note.labels || []).forEach(function (l) { chips.appendChild(chip(l.name, l.color)); });
    if (!note.is_owner) chips.appendChild(chip('shared by ' + localPart(note.owner_email || note.email), '', note.owner_email || note.email));
    else if (note.shared) chips.appendChild(chip('shared'));
    chips.appendChild(node('span', 'ml-auto text-[11px] text-gray-400', when(note.updated_at)));
    li.appendChild(chips);
    els.list.appendChild(li);
  });
}

export function showEditorColumn(on) {
  els.empty.classList.toggle('hidden', on);
  els.editor.classList.toggle('hidden', !on);
  els.editor.classList.toggle('flex', on);
  // Phones show one column at a time.
  var phoneNote = on && isPhone();
  els.listCol.classList.toggle('hidden', phoneNote);
  els.noteCol.classList.toggle('hidden', !phoneNote && isPhone());
  els.noteCol.classList.toggle('flex', phoneNote);
}

export function renderToolbar() {
  var n = state.note;
  var owner = !!n.is_owner;
  els.share.classList.toggle('hidden', !owner);
  els.share.textContent = n.shared ? 'Shared' : 'Share';
  els.del.classList.toggle('hidden', !owner);
  els.addLabel.classList.toggle('hidden', !owner);
  els.addLabel.classList.toggle('flex', owner);
  var vc = n.version_count || 0;
  els.history.textContent = vc ? vc + (vc === 1 ? ' version' : ' versions') : 'History';
  if (owner) els.banner.classList.add('hidden');
  else {
    els.banner.textContent = n.can_edit ? 'You can edit this note' : 'Read-only — shared by ' + localPart(n.owner_email || n.email);
    els.banner.classList.remove('hidden');
  }
}

// The open note's label chips; its owner removes one by a click (onRemove(label)).
export function renderChips(onRemove) {
  els.labels.textContent = '';
  var owner = state.note.is_owner;
  (state.note.labels || []).forEach(function (l) {
    var c = chip(l.name, l.color);
    if (owner) {
      c = node('button', c.className + ' hover:opacity-75', l.name);
      c.type = 'button';
      c.style.color = l.color;
      c.style.backgroundColor = l.color + '20';
      c.title = 'Remove label';
      c.addEventListener('click', function () { onRemove(l); });
    }
    els.labels.appendChild(c);
  });
}

export function renderTitle() {
  var t = state.title.trim();
  els.title.innerHTML = t ? markdownInline(t) : '';
  if (!t) els.title.appendChild(node('span', 'text-gray-400', 'Untitled'));
  els.title.classList.toggle('cursor-text', canEdit());
}

function renderedBlock(a, b, kind) {
  var div = node('div', 'qv-note-block');
  div.dataset.start = a;
  div.dataset.end = b;
  div.dataset.kind = kind;
  div.innerHTML = markdown(state.lines.slice(a, b + 1).join('\n'));
  if (kind === 'list') {
    var items = [];
    for (var i = a; i <= b; i++) if (LIST_LINE.test(state.lines[i])) items.push(i);
    var lis = div.querySelectorAll('li');
    if (lis.length === items.length) for (var k = 0; k < lis.length; k++) lis[k].dataset.line = items[k];
  }
  return div;
}

// The body: every group rendered, except the lines of state.raw, shown in the box rawBox()
// makes.
export function renderBody(rawBox) {
  var keep = els.scroll.scrollTop;
  state.internal = true;
  els.body.textContent = '';
  state.ta = null;
  if (!state.lines.length) state.lines = [''];
  var raw = state.raw;
  var rs = raw ? raw.start : -1, re = raw ? raw.start + raw.count - 1 : -2;
  var placed = false;
  buildGroups(state.lines).forEach(function (g) {
    if (g.end < rs || g.start > re) { els.body.appendChild(renderedBlock(g.start, g.end, g.kind)); return; }
    if (g.start < rs) els.body.appendChild(renderedBlock(g.start, rs - 1, g.kind));
    if (!placed) { els.body.appendChild(rawBox()); placed = true; }
    if (g.end > re) els.body.appendChild(renderedBlock(re + 1, g.end, g.kind));
  });
  if (raw && !placed) els.body.appendChild(rawBox());
  var filler = node('div', 'qv-note-filler');
  filler.dataset.filler = '1';
  els.body.appendChild(filler);
  els.scroll.scrollTop = keep;
  state.internal = false;
}
export function autosize(ta) {
  ta.style.height = 'auto';
  ta.style.height = ta.scrollHeight + 'px';
}

// A server-made preview (a sheet's table) into box, cleaned.
export function showPreview(box, html) {
  box.innerHTML = window.DOMPurify ? window.DOMPurify.sanitize(html || '') : '';
  if (!box.textContent.trim()) box.textContent = 'Sheet preview unavailable';
}
