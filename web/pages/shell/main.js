// The shell's page script: fragment navigation of the main region, badges, live events,
// dark mode, modals, toasts and keyboard shortcuts. Area scripts add their own behaviour.
//
// The modules are bundled into js/shell.js by scripts/build-pages.sh: state.js (no DOM), page.js
// (the document's ground), and one module per concern that installs the calls the templates and
// the area scripts make (window.*) and its listeners; this one installs them in order.
import { fitAccountMenu, updateSearchButtons } from './page.js';
import { installAppFetch } from './app-fetch.js';
import { installBasics } from './basics.js';
import { installBadges, refreshBadges } from './badges.js';
import { installNavigation } from './navigation.js';
import { installSearch } from './search.js';
import { installAccount } from './account.js';
import { installLabels } from './labels.js';
import { installContacts } from './contacts.js';
import { installCompose } from './compose.js';
import { installLive, pollSyncStatus, startSync } from './live.js';
import { installShortcuts } from './shortcuts.js';
import { installAssetCheck } from './assets.js';

installAppFetch();
installBasics();
installBadges();
installNavigation();
installSearch();
installAccount();
installLabels();
installContacts();
installCompose();
installLive();
installShortcuts();
installAssetCheck();
window.addEventListener('resize', fitAccountMenu);

document.addEventListener('DOMContentLoaded', function () {
  var input = document.getElementById('search-input');
  if (input) {
    input.value = new URLSearchParams(window.location.search).get('q') || '';
    input.addEventListener('input', updateSearchButtons);
    updateSearchButtons();
  }
  fitAccountMenu();
  window.qvWriteChatStamp();
  refreshBadges();
  setInterval(refreshBadges, 60000);
  startSync();
  setInterval(pollSyncStatus, 60000);
});
