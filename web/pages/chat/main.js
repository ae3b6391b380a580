// The chat page: conversations, messages, threads, unread counts, typing notices, files and
// search, kept current from the chat API and the live chat events. The server enforces every
// rule; this script only mirrors them to hide what would fail.
//
// Safety: stored body_html is the server's cleaned HTML and the only markup ever assigned;
// everything else (Markdown of messages without HTML, draft previews, typing statuses, search
// highlights, names) goes into the page as text nodes.
//
// The sections are modules bundled into js/chat.js (scripts/build-pages.sh); this one wires
// them once per page, in the order the page needs them, and starts.
import { S, lsGet, notice, page, wireCore } from './core.js';
import { conv, loadBootstrap, updateTitle, wireConversations } from './conversations.js';
import { closeConversation, completeEarly, early, forgetEarly, openConversation, prefetchMessages, setOpenView, wireMessagePane } from './message-pane.js';
import { wireThreads } from './threads.js';
import { wireComposers } from './composers.js';
import { wireUploads } from './uploads.js';
import { openEventStream, wireLiveEvents } from './live-events.js';
import { wireCatchUp, writeStamp } from './catch-up.js';
import { wireSearch } from './search.js';
import { loadApprovals, wireDialogs } from './dialogs.js';

function start() {
  setOpenView(false);
  updateTitle();
  var startParams = new URLSearchParams(window.location.search);
  var fromLink = Number(startParams.get('conv')) || 0;
  var threadLink = Number(startParams.get('thread')) || 0;
  var lastOpen = Number(lsGet('lastConv')) || 0;
  prefetchMessages(fromLink || lastOpen);
  loadBootstrap().then(function () {
    if (startParams.has('conv')) history.replaceState(null, '', '/chat');
    if (early && early.shown) {
      var id = early.id;
      forgetEarly();
      if (S.openId !== id) return;  // the reader closed it meanwhile
      if (conv(id)) return completeEarly(id, id === fromLink ? threadLink : Number(lsGet('threadRoot')) || 0);
      closeConversation(true);  // not listed: as if it had never been asked for
    }
    if (fromLink && conv(fromLink)) return openConversation(fromLink, { thread: threadLink });
    if (lastOpen && conv(lastOpen)) return openConversation(lastOpen, { thread: Number(lsGet('threadRoot')) || 0 });
    forgetEarly();
  }, function (e) { notice('Chat could not load: ' + e.message); });
  loadApprovals();
  openEventStream();
  writeStamp();
}

if (page && !window.__qvChatPage) {
  window.__qvChatPage = true;
  wireCore();
  wireConversations();
  wireMessagePane();
  wireThreads();
  wireComposers();
  wireUploads();
  wireLiveEvents();
  wireCatchUp();
  wireSearch();
  wireDialogs();
  start();
}
