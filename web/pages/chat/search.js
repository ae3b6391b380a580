// The chat page: the header's search box over the chat.

import { S } from './state.js';
import { $ } from './page.js';
import { api } from './api.js';
import { renderConvList, renderMessages, renderThread } from './view.js';

var searchTimer = 0, searchSeq = 0;
var searchInput = $('search-input');

export function wireSearch() {
  window.chatSearch = function (q) {
    var term = String(q || '').trim();
    if (term === S.term) return;
    S.term = term;
    if (!term) S.searchResults = null;
    renderConvList();
    if (S.openId) { renderMessages({ keepScroll: true }); if (S.threadRoot) renderThread(); }
    clearTimeout(searchTimer);
    if (!term) return;
    var seq = ++searchSeq;
    searchTimer = setTimeout(function () {
      api('GET', '/api/chat/search?q=' + encodeURIComponent(term)).then(function (d) {
        if (seq !== searchSeq || S.term !== term) return;
        S.searchResults = (d && d.results) || [];
        renderConvList();
        if (S.openId) renderMessages({ keepScroll: true });
      }, function () {});
    }, 300);
  };
  if (searchInput) searchInput.addEventListener('input', function () { window.chatSearch(searchInput.value); });
}
