// The delegations page's script (js/delegates.js): share the mailbox with a colleague, change or
// withdraw what they may do, and open the mailboxes shared with you. Runs on every load of the
// page's content, once per content (a data-bound mark).
//
// Layers: state.js (the split, permission titles) -> page.js (API calls, toast, checkboxes) ->
// view.js (rows and lists) -> delegations.js (what the page does) -> this module. Sets nothing
// on window; calls the shell's `showConfirmModal`, `qvCloseModal` and `showToast`.
import { listenDelegations, load } from './delegations.js';

var page = document.getElementById('delegates-page');
if (page && !page.dataset.bound) {
  page.dataset.bound = '1';
  listenDelegations((page.dataset.email || '').toLowerCase());
  load();
}
