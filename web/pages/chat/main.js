// The chat page: conversations, messages, threads, unread counts, typing notices, files and
// search, kept current from the chat API and the live chat events. The server enforces every
// rule; this script only mirrors them to hide what would fail.
//
// Safety: stored body_html is the server's cleaned HTML and the only markup ever assigned;
// everything else (Markdown of messages without HTML, draft previews, typing statuses, search
// highlights, names) goes into the page as text nodes.
//
// The modules are bundled into js/chat.js (scripts/build-pages.sh): state.js (the state and what
// follows from it, no DOM), page.js and api.js (the document's ground and the API), view.js and
// rows.js (drawing), and the modules that act on the reader's input and the live events; this
// one wires them once per page and starts.
import { S, conv } from './state.js';
import { ME, lsGet, notice, page, writeStamp } from './page.js';
import { setOpenView, updateTitle } from './view.js';
import { wireThreads } from './threads.js';
import { loadApprovals, wireMembers } from './members.js';
import { closeConversation, completeEarly, earlyShown, forgetEarly, loadBootstrap, openConversation, prefetchMessages, wireConversations } from './conversation.js';
import { openEventStream, wireCatchUp, wireLiveEvents } from './live-events.js';
import { wireComposers } from './composers.js';
import { wireUploads } from './uploads.js';
import { wireSearch } from './search.js';
import { wireDialogs } from './dialogs.js';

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
    var id = earlyShown();
    if (id) {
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
  S.me = ME;
  window.chatNotice = notice;
  wireDialogs();
  wireConversations();
  wireThreads();
  wireComposers();
  wireUploads();
  wireLiveEvents();
  wireCatchUp();
  wireSearch();
  wireMembers();
  start();
}
