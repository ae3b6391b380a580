// The mail script of the shell's pages (js/mail.js): the list, the open message and the
// view-wide actions, one bundle, so its parts share their state and call each other by import.
//
// Layers: mailbox/ (state.js -> view.js -> actions.js and live.js -> events.js), message-detail/
// (state.js -> actions.js), mail-actions/ (state.js -> actions.js), shared/ below all three;
// this module starts them in the page's order. It is also the one place that sets window names,
// each only for a caller outside the bundle:
// - the templates' inline handlers: toggleSelectAll, saveCurrentSearch, deleteSavedSearch,
//   toggleSortOrder (the list) and gotoNeighborMessage, archiveMsg, deleteMsg, toggleStarMsg,
//   toggleReadMsg, reportSpamMsg, notSpamMsg, removeMsgLabel, toggleHeaders, rsvpInvite,
//   removeCancelledEvent (the message view);
// - the shell: applyListSelection (after a navigation), qvMailCatchUp (the live stream's
//   catch-up), and the keyboard shortcuts markAllReadShortcut, archiveMsg, deleteMsg and
//   gotoNeighborMessage.
import { listen } from './mailbox/events.js';
import { deleteSavedSearch, markAllReadShortcut, saveCurrentSearch, toggleSortOrder } from './mailbox/actions.js';
import { catchUp } from './mailbox/live.js';
import { applyListSelection, toggleSelectAll } from './mailbox/view.js';
import {
  archiveMsg, deleteMsg, gotoNeighborMessage, notSpamMsg, removeCancelledEvent, removeMsgLabel, reportSpamMsg, rsvpInvite,
  startMessageView, toggleHeaders, toggleReadMsg, toggleStarMsg
} from './message-detail/actions.js';
import { startViewActions } from './mail-actions/actions.js';

Object.assign(window, {
  toggleSelectAll: toggleSelectAll,
  saveCurrentSearch: saveCurrentSearch,
  deleteSavedSearch: deleteSavedSearch,
  toggleSortOrder: toggleSortOrder,
  applyListSelection: applyListSelection,
  markAllReadShortcut: markAllReadShortcut,
  qvMailCatchUp: catchUp,
  gotoNeighborMessage: gotoNeighborMessage,
  archiveMsg: archiveMsg,
  deleteMsg: deleteMsg,
  toggleStarMsg: toggleStarMsg,
  toggleReadMsg: toggleReadMsg,
  reportSpamMsg: reportSpamMsg,
  notSpamMsg: notSpamMsg,
  removeMsgLabel: removeMsgLabel,
  toggleHeaders: toggleHeaders,
  rsvpInvite: rsvpInvite,
  removeCancelledEvent: removeCancelledEvent
});
listen();
startMessageView();
startViewActions();
