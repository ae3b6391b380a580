// The files page's uploads: one request for all the files, its progress, one outcome per file;
// from the picker or dropped from the desktop onto the list.

import { state, uploadOutcome } from './state.js';
import { els } from './page.js';
import { uploadBox } from './view.js';
import { load } from './list.js';

export function uploadFiles(fileList) {
  var files = Array.prototype.slice.call(fileList || []);
  if (!files.length) return;
  var ui = uploadBox(files.length);

  var form = new FormData();
  files.forEach(function (f) { form.append('files', f, f.name); });
  if (state.folder) form.append('folder_id', String(state.folder));
  var xhr = new XMLHttpRequest();
  xhr.open('POST', '/api/files/upload');
  xhr.setRequestHeader('X-QV-App', 'client');
  xhr.upload.addEventListener('progress', function (e) {
    if (!e.lengthComputable) return;
    ui.progress(Math.round(e.loaded * 100 / e.total));
  });
  xhr.addEventListener('load', function () {
    var d = {};
    try { d = JSON.parse(xhr.responseText); } catch (e) { d = {}; }
    if (xhr.status !== 200) {
      ui.done('Upload failed');
      ui.line(d.error || ('HTTP ' + xhr.status), true);
      return;
    }
    var outcome = uploadOutcome(d.outcomes);
    outcome.lines.forEach(function (l) { ui.line(l.text, l.error); });
    ui.done(outcome.ok + ' of ' + outcome.total + ' uploaded');
    load();
    setTimeout(function () { ui.box.remove(); if (!els.uploads.children.length) els.uploads.classList.add('hidden'); }, 8000);
  });
  xhr.addEventListener('error', function () { ui.failed('The connection was lost'); });
  xhr.send(form);
}

// Files dropped from the desktop onto the list.
export function wireDrops() {
  var dragDepth = 0;
  function external(e) { return e.dataTransfer && Array.prototype.indexOf.call(e.dataTransfer.types, 'Files') >= 0; }
  els.drop.addEventListener('dragenter', function (e) {
    if (!external(e)) return;
    dragDepth++;
    els.dropzone.classList.remove('hidden');
    els.dropzone.classList.add('flex');
  });
  els.drop.addEventListener('dragleave', function () {
    if (--dragDepth <= 0) { dragDepth = 0; els.dropzone.classList.add('hidden'); els.dropzone.classList.remove('flex'); }
  });
  els.drop.addEventListener('dragover', function (e) { if (external(e)) e.preventDefault(); });
  els.drop.addEventListener('drop', function (e) {
    if (!external(e)) return;
    e.preventDefault();
    dragDepth = 0;
    els.dropzone.classList.add('hidden');
    els.dropzone.classList.remove('flex');
    uploadFiles(e.dataTransfer.files);
  });
}
