// The files page: the listing of one folder (or the top level) with kind icons, the folder tree
// in the sidebar, the New menu (documents, spreadsheets, folders, uploads with progress and one
// outcome per file), drag onto a folder, rename, delete, convert and the share dialog. Names
// are always written as text, never as markup.
//
// The modules are bundled into js/files.js by scripts/build-pages.sh: state.js (no DOM),
// page.js, view.js (drawing), list.js and uploads.js (the actions); this one starts the page.

import { state } from './state.js';
import { els } from './page.js';
import { load, render, wireList } from './list.js';
import { uploadFiles, wireDrops } from './uploads.js';

function start() {
  var page = document.getElementById('files-page');
  if (!page || page.dataset.ready) return;
  page.dataset.ready = '1';
  Object.assign(els, {
    rows: document.getElementById('files-rows'),
    empty: document.getElementById('files-empty'),
    title: document.getElementById('files-title'),
    subtitle: document.getElementById('files-subtitle'),
    filter: document.getElementById('files-filter'),
    uploads: document.getElementById('files-uploads'),
    drop: document.getElementById('files-drop'),
    dropzone: document.getElementById('files-dropzone'),
    tree: document.getElementById('qv-files-tree'),
    shareModal: document.getElementById('files-share-modal')
  });
  state.folder = Number(new URLSearchParams(location.search).get('folder')) || 0;
  wireList(uploadFiles);
  var pageInput = document.getElementById('files-upload-input');
  pageInput.addEventListener('change', function () { uploadFiles(pageInput.files); pageInput.value = ''; });
  wireDrops();
  els.filter.addEventListener('input', render);
  load();
}

start();
