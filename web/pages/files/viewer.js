// The viewer of one files-area entry (pages/file.html). Documents open in a contenteditable
// editor whose toolbar stays inside the document policy; an editor of a document takes its edit
// lease first, renews it by heartbeat and gives it back when the page goes, and anyone else
// reads it with a banner naming the writer. A Markdown body (from a conversion) opens rendered
// and is saved as HTML. Sheets open in the spreadsheet engine (js/cellweave-host.js) with a
// 3-second autosave; an editor of a shared sheet edits it live with the others through the relay
// and sees how many are editing. Phones get the server's read-only preview. Images show inline,
// other uploads a download link. Everything inserted passes js/safe-html.js.
//
// The modules are bundled into js/file-viewer.js by scripts/build-pages.sh: viewer-state.js (no
// DOM), viewer-page.js (the document's ground), lease.js, viewer-document.js and viewer-sheet.js
// (the kinds); this one opens the entry.
import { el } from '../shared/dom.js';
import { state } from './viewer-state.js';
import { api, els, id, show } from './viewer-page.js';
import { wireLease } from './lease.js';
import { openDocument, wireSaving } from './viewer-document.js';
import { openSheet } from './viewer-sheet.js';

function openUpload(f) {
  var url = '/api/files/download/' + encodeURIComponent(id);
  show(els.file);
  if (/^image\/(png|jpeg|gif|webp)$/.test(f.content_type || '')) {
    var img = el('img', 'mx-auto max-h-[80vh] rounded-xl border border-gray-200 bg-white shadow-sm');
    img.src = url;
    img.alt = f.name;
    els.file.appendChild(img);
    return;
  }
  var card = el('div', 'mx-auto max-w-sm rounded-2xl border border-gray-200 bg-white p-8 shadow-sm');
  var title = el('p', 'truncate text-base font-semibold text-gray-900', f.ext ? f.name + '.' + f.ext : f.name);
  var meta = el('p', 'mt-1 text-xs text-gray-500',
    (f.content_type || 'file') + ' · ' + Math.max(1, Math.round(f.size / 1024)) + ' KB');
  var link = el('a', 'qv-primary-btn mt-5', 'Download');
  link.href = url;
  card.appendChild(title);
  card.appendChild(meta);
  card.appendChild(link);
  els.file.appendChild(card);
}

wireLease();
wireSaving();
api('GET', '/api/files/get?id=' + encodeURIComponent(id)).then(function (f) {
  state.file = f;
  els.loading.classList.add('hidden');
  els.name.value = f.name;
  if (f.kind === 'doc') openDocument(f);
  else if (f.kind === 'sheet') openSheet(f);
  else openUpload(f);
}).catch(function (e) {
  els.loading.textContent = e.status === 404 ? 'File not found' : (e.message || 'Could not open the file');
});
