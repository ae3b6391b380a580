// The draft's files: the picker, files dropped anywhere on the page, and a forward's files
// fetched from the original.
import { $, data, showError, showOverlay } from './page.js';
import { attachmentChip } from './view.js';

var files = [];
var dragDepth = 0;

// The files the draft carries now, in the order they were added.
export function draftFiles() { return files.slice(); }

function renderFiles() {
  var list = $('attachment-list');
  list.innerHTML = '';
  files.forEach(function (f, i) {
    list.appendChild(attachmentChip(f, function () { files.splice(i, 1); renderFiles(); }));
  });
}
function addFiles(list) {
  Array.prototype.forEach.call(list || [], function (f) { files.push(f); });
  renderFiles();
}
function hasFiles(e) {
  return e.dataTransfer && Array.prototype.indexOf.call(e.dataTransfer.types || [], 'Files') >= 0;
}

export function listenAttachments() {
  $('file-input').addEventListener('change', function (e) {
    addFiles(e.target.files);
    e.target.value = '';
  });
  document.addEventListener('dragenter', function (e) {
    if (!hasFiles(e)) return;
    e.preventDefault();
    dragDepth++;
    showOverlay('drop-overlay', true);
  });
  document.addEventListener('dragover', function (e) { if (hasFiles(e)) e.preventDefault(); });
  document.addEventListener('dragleave', function (e) {
    if (!hasFiles(e)) return;
    dragDepth = Math.max(0, dragDepth - 1);
    if (!dragDepth) showOverlay('drop-overlay', false);
  });
  document.addEventListener('drop', function (e) {
    if (!hasFiles(e)) return;
    e.preventDefault();
    dragDepth = 0;
    showOverlay('drop-overlay', false);
    addFiles(e.dataTransfer.files);
  });
}

// A forward carries the original's files; onAdded(file) hears of each as it arrives.
export function fetchForwardedFiles(onAdded) {
  (data.forwardAttachments || []).forEach(function (a) {
    fetch('/api/attachments/' + encodeURIComponent(a.id), { credentials: 'same-origin' })
      .then(function (r) { if (!r.ok) throw new Error(); return r.blob(); })
      .then(function (b) {
        var f = new File([b], a.filename || 'attachment', { type: a.content_type || b.type || 'application/octet-stream' });
        addFiles([f]);
        onAdded(f);
      })
      .catch(function () { showError('Could not attach ' + (a.filename || 'a file') + ' from the original message.'); });
  });
}
