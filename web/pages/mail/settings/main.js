// The settings page's script (js/settings.js): each control saves itself with one POST to
// /api/settings. Runs on every load of the page's content, full page or fragment, once per
// content (a data-bound mark).
//
// Layers: state.js (upload types, the kept scope) -> page.js (saving, "Saved", toasts) ->
// tabs.js, switches.js, chat.js, signature.js, api-keys.js (each control's reaction) -> this
// module. Sets on window only what other scripts of the app read: `__quorvaneNotifications`,
// `__quorvaneChatSound`, `__quorvaneChatNotifyScope` (the shell's notifications and chat sound).
import { listenMailto, listenTabs } from './tabs.js';
import { listenSwitches } from './switches.js';
import { listenChat } from './chat.js';
import { listenSignature } from './signature.js';
import { listenKeys } from './api-keys.js';

var page = document.getElementById('settings-page');
if (page && !page.dataset.bound) {
  page.dataset.bound = '1';
  listenTabs(page);
  listenSwitches(page);
  listenChat(page);
  listenSignature(page);
  listenKeys();
  listenMailto();
}
