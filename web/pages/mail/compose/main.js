// The compose page's script (js/compose.js): recipients with address-book suggestions, the
// rich-text editor, reply and forward quoting, attachments (picker and drops), sending and
// scheduled sending, and the question before typed text is thrown away.
//
// Layers: state.js (the draft's rules) -> page.js (fields, banner) -> view.js (suggestion rows,
// file chips, quotes) -> recipients.js, editor.js, attachments.js, quote.js, leave.js, send.js
// (what input and answers do) -> this module. On window, for outside callers only:
// `qvDesktopBeforeClose` (the desktop shell asks it before closing the compose window). The page
// reads `__qvCompose` (its template's data) and calls `qvDesktopCloseWindow` (the desktop bridge).
import { els } from './page.js';
import { listenRecipients } from './recipients.js';
import { listenEditor } from './editor.js';
import { fetchForwardedFiles, listenAttachments } from './attachments.js';
import { startDraft } from './quote.js';
import { beforeDesktopClose, listenLeave, markStart, startFile } from './leave.js';
import { listenSend } from './send.js';

listenRecipients();
listenEditor(els.editor);
listenAttachments();
listenSend();
listenLeave();
startDraft(markStart);
fetchForwardedFiles(startFile);
window.qvDesktopBeforeClose = beforeDesktopClose;
