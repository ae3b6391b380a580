// The chat page: the search term's filter over the roots and its highlight in text nodes.

import { el as node } from '../shared/dom.js';
import { S } from './core.js';

export function matchesTerm(m) { return String(m.body_md || '').toLowerCase().indexOf(S.term.toLowerCase()) >= 0; }
export function visibleRoots() {
  if (!S.term) return S.messages.map(function (m) { delete m.__matchInThread; return m; });
  var threadHits = {};
  (S.searchResults || []).forEach(function (r) { if (r.thread_root_id && matchesTerm(r)) threadHits[r.thread_root_id] = true; });
  return S.messages.filter(function (m) {
    m.__matchInThread = !matchesTerm(m) && !!threadHits[m.id];
    return matchesTerm(m) || m.__matchInThread;
  });
}
export function highlight(container) {
  if (!S.term) return;
  var term = S.term.toLowerCase();
  var walker = document.createTreeWalker(container, NodeFilter.SHOW_TEXT, null);
  var texts = [];
  while (walker.nextNode()) {
    var n = walker.currentNode;
    if (n.parentNode && n.parentNode.closest && n.parentNode.closest('.chat-body') && n.nodeValue.toLowerCase().indexOf(term) >= 0) texts.push(n);
  }
  texts.forEach(function (n) {
    var text = n.nodeValue, lower = text.toLowerCase(), frag = document.createDocumentFragment(), at = 0, i;
    while ((i = lower.indexOf(term, at)) >= 0) {
      if (i > at) frag.appendChild(document.createTextNode(text.slice(at, i)));
      frag.appendChild(node('mark', 'chat-hit', text.slice(i, i + term.length)));
      at = i + term.length;
    }
    if (at < text.length) frag.appendChild(document.createTextNode(text.slice(at)));
    n.parentNode.replaceChild(frag, n);
  });
}
