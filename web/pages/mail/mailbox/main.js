// The mail list's page script (js/mailbox.js): row opening, selection (kept across list
// renders), the bulk toolbar, infinite scroll, the sort toggle, j/k/Enter/s/x on the list, and
// live rows from the shell's event dispatcher and the catch-up poll. Loaded once per page.
//
// Layers: state.js (the rules, no page) -> view.js (the list on the page) -> actions.js and
// live.js (the server) -> events.js (listeners). What the shell, the templates' handlers and
// the other mail scripts call is set on window here; the selection state the mail scripts
// share is on window through ../shared/view.js.
import { setSelectAllMode, setSelectedIds } from '../shared/view.js';
import { deleteSavedSearch, markAllReadShortcut, saveCurrentSearch, toggleSortOrder, toggleStar, bulk } from './actions.js';
import { catchUp, refreshListHead, startSettling } from './live.js';
import {
  applyListSelection, currentListSort, fetchNextMessagePage, observeSentinel, onCheckboxChange, qvListMove,
  syncListSelection, toggleSelectAll, updateBulkToolbar
} from './view.js';
import { listen } from './events.js';

setSelectAllMode(false);
setSelectedIds([]);
Object.assign(window, {
  syncListSelection: syncListSelection,
  applyListSelection: applyListSelection,
  onCheckboxChange: onCheckboxChange,
  toggleSelectAll: toggleSelectAll,
  updateBulkToolbar: updateBulkToolbar,
  qvBulkAction: bulk,
  toggleStar: toggleStar,
  markAllReadShortcut: markAllReadShortcut,
  saveCurrentSearch: saveCurrentSearch,
  deleteSavedSearch: deleteSavedSearch,
  currentListSort: currentListSort,
  fetchNextMessagePage: fetchNextMessagePage,
  initInfiniteScroll: observeSentinel,
  toggleSortOrder: toggleSortOrder,
  qvListMove: qvListMove,
  qvRefreshListHead: refreshListHead,
  qvListSettle: startSettling,
  qvMailCatchUp: catchUp
});
listen();
