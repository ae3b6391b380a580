// The chat page: file uploads from the composers (by picker, drop or paste, or by the desktop
// window), and attachment links fetched as downloads.

import { S, dispositionName, extensionOf, uploadAllowed, withAttachment } from './state.js';
import { els, notice, page } from './page.js';
import { grow } from './view.js';

function appendRef(input, id) {
  input.value = withAttachment(input.value, id);
  grow(input);
  input.focus();
}
export function uploadFiles(files, input, inThread) {
  if (!S.openId) { notice('Open a conversation first'); return; }
  var status = inThread ? els.threadUploadStatus : els.uploadStatus;
  Array.prototype.forEach.call(files, function (f) {
    var name = f.name || 'pasted-file';
    if (!uploadAllowed(name)) {
      var ext = extensionOf(name);
      notice('File type not allowed (.' + ext + '). Allowed types are configurable in Chat Settings.');
      return;
    }
    var form = new FormData();
    form.append('file', f, name);
    status.textContent = 'Uploading ' + name + '…';
    status.classList.remove('hidden');
    fetch('/api/chat/upload', { method: 'POST', body: form, credentials: 'same-origin' }).then(function (r) {
      return r.json().catch(function () { return {}; }).then(function (d) {
        if (!r.ok) throw new Error(d.error || ('Upload failed (' + r.status + ')'));
        appendRef(input, d.id);
      });
    }).catch(function (e) { notice(e.message); }).then(function () { status.classList.add('hidden'); });
  });
}

export function wireUploads() {
  // The desktop window's own upload of dropped files.
  window.addEventListener('qv:chat:uploaded', function (e) {
    var d = e.detail;
    if (typeof d === 'string') { try { d = JSON.parse(d); } catch (x) { d = null; } }
    if (!d) return;
    // The shell names the element the files fell on; the thread's box takes them when they fell
    // inside its pane.
    var on = d.target ? document.getElementById(d.target) : null;
    var inThread = on ? !!(els.threadInput && (on === els.threadInput || (els.threadComposer && els.threadComposer.contains(on))))
      : S.dropTarget === 'thread';
    var input = inThread ? els.threadInput : els.input;
    (d.files || []).forEach(function (f) { if (f && f.id) appendRef(input, f.id); });
    if (d.errors && d.errors.length) notice(d.errors.join('; '));
  });
  // Download links: fetched as a download and saved under their own name.
  page.addEventListener('click', function (e) {
    var a = e.target.closest && e.target.closest('a.chat-attachment-link');
    if (!a) return;
    e.preventDefault();
    if (a.dataset.busy) return;
    var label = a.textContent;
    var fallback = label.indexOf(' (') > 0 ? label.slice(0, label.lastIndexOf(' (')) : label;
    a.dataset.busy = '1';
    a.textContent = 'Downloading…';
    var href = a.getAttribute('href');
    fetch(href + (href.indexOf('?') >= 0 ? '&' : '?') + 'download=1', { credentials: 'same-origin' }).then(function (r) {
      if (!r.ok) return r.json().catch(function () { return {}; }).then(function (d) { throw new Error(d.error || ('Download failed (' + r.status + ')')); });
      var name = dispositionName(r.headers.get('Content-Disposition')) || fallback;
      return r.blob().then(function (b) {
        var url = URL.createObjectURL(b);
        var save = document.createElement('a');
        save.href = url;
        save.download = name;
        document.body.appendChild(save);
        save.click();
        save.remove();
        setTimeout(function () { URL.revokeObjectURL(url); }, 30000);
      });
    }).catch(function (err) { notice(err.message); }).then(function () { a.textContent = label; delete a.dataset.busy; });
  });
}
