// The notes page: pasting, images included.

import { state } from './core.js';
import { request, status, toast } from './helpers.js';
import { autosize, groupAt, onRawInput, renderBody, replaceLines } from './body.js';

export function onRawPaste(e) {
  var cd = e.clipboardData;
  if (!cd) return;
  var files = [];
  if (cd.items) {
    for (var i = 0; i < cd.items.length; i++) {
      var it = cd.items[i];
      if (it.kind === 'file' && /^image\//.test(it.type)) { var f = it.getAsFile(); if (f) files.push(f); }
    }
  }
  e.preventDefault();
  if (files.length) { pasteImages(files); return; }
  var text = cd.getData('text/plain');
  if (!text) return;
  var ta = state.ta;
  ta.setRangeText(text.replace(/\r\n?/g, '\n'), ta.selectionStart, ta.selectionEnd, 'end');
  onRawInput();
}

function imageText(name) {
  var t = String(name || '').replace(/[\[\]()]/g, '').trim();
  return t || 'image';
}

// One after another, so the lines land in paste order after the edited group.
function pasteImages(files) {
  var note = state.note;
  var g = groupAt(state.raw ? state.raw.start : state.lines.length - 1);
  var at = g.end + 1;
  status('Uploading image…');
  var chain = Promise.resolve();
  files.forEach(function (file) {
    chain = chain.then(function () {
      var form = new FormData();
      form.append('file', file, file.name || 'pasted.png');
      // The paste names its note: only then may the note's readers load the image.
      form.append('note_id', String(note.id));
      return request('/api/notes/image', { method: 'POST', credentials: 'same-origin', body: form }).then(function (d) {
        if (state.note !== note || !d.url) throw new Error('');
        var caretLine = state.raw ? state.raw.start : null;
        var caretPos = state.ta ? state.ta.selectionStart : 0;
        replaceLines(at, 0, ['![' + imageText(file.name) + '](' + d.url + ')']);
        at++;
        if (caretLine !== null && state.raw) {
          renderBody();
          state.internal = true;
          state.ta.focus({ preventScroll: true });
          state.internal = false;
          autosize(state.ta);
          state.ta.setSelectionRange(caretPos, caretPos);
        } else renderBody();
      });
    });
  });
  chain.catch(function () {
    status('Image upload failed');
    toast('Image upload failed', 'error');
  });
}
