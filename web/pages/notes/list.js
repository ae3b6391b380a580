// The notes page: the note list and its label chips.

import { el as node, svgIcon } from '../shared/dom.js';
import { els, state } from './core.js';
import { decodeRefs, isPhone, localPart, queryKeep, strip, when } from './helpers.js';
import { openNote } from './open-note.js';

function rowTitle(n) {
  if (n.kind === 'sheet') return { title: strip(decodeRefs(n.title)) || 'Untitled sheet', snippet: '' };
  var title = strip(decodeRefs(n.title));
  var lines = decodeRefs(n.body).split('\n');
  var rest = lines;
  if (!title) {
    for (var i = 0; i < lines.length; i++) {
      if (strip(lines[i])) { title = strip(lines[i]); rest = lines.slice(i + 1); break; }
    }
  }
  var snippet = strip(rest.join(' ').replace(/\s+/g, ' ')).slice(0, 90);
  return { title: title || 'Untitled', snippet: snippet };
}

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
    var sub = note.kind === 'sheet' ? String(note.body || '').split(/\r|\n/).length + ' rows' : t.snippet;
    if (sub) li.appendChild(node('p', 'mt-0.5 truncate text-xs text-gray-500', sub));
    var chips = node('div', 'mt-1.5 flex flex-wrap items-center gap-1');
    (note.labels || []).forEach(function (l) { chips.appendChild(chip(l.name, l.color)); });
    if (!note.is_owner) chips.appendChild(chip('shared by ' + localPart(note.owner_email || note.email), '', note.owner_email || note.email));
    else if (note.shared) chips.appendChild(chip('shared'));
    chips.appendChild(node('span', 'ml-auto text-[11px] text-gray-400', when(note.updated_at)));
    li.appendChild(chips);
    li.addEventListener('click', function () {
      if (state.note && state.note.id === note.id && !isPhone()) return;
      history.replaceState(null, '', queryKeep({ id: note.id }));
      openNote(note);
    });
    els.list.appendChild(li);
  });
}
