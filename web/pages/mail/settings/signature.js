// The signature editor: the stored HTML goes through a strict allow-list before it enters the
// editor or the preview; formatting buttons, an HTML source view, and the save.
import { save } from './page.js';
import { signatureKeepsAttribute, signatureTag } from './state.js';

// html with only what a signature may hold (state.js).
function clean(html) {
  var doc = new DOMParser().parseFromString('<body>' + html + '</body>', 'text/html');
  (function walk(node) {
    Array.prototype.slice.call(node.childNodes).forEach(function (c) {
      if (c.nodeType === 1) {
        var fate = signatureTag(c.tagName);
        if (fate === 'drop') { c.remove(); return; }
        if (fate === 'unwrap') {
          walk(c);
          while (c.firstChild) c.parentNode.insertBefore(c.firstChild, c);
          c.remove();
          return;
        }
        Array.prototype.slice.call(c.attributes).forEach(function (a) {
          if (!signatureKeepsAttribute(c.tagName, a.name, a.value)) c.removeAttribute(a.name);
        });
        walk(c);
      } else if (c.nodeType !== 3) {
        c.remove();
      }
    });
  })(doc.body);
  return doc.body.innerHTML;
}

export function listenSignature(page) {
  var editor = document.getElementById('signature-editor');
  var source = document.getElementById('signature-source');
  var previewBox = document.getElementById('signature-preview');
  if (!editor || !source) return;
  function syncPreview() { if (previewBox) previewBox.innerHTML = clean(editor.innerHTML); }
  editor.innerHTML = clean(source.value);
  syncPreview();
  editor.addEventListener('input', syncPreview);
  page.querySelectorAll('[data-cmd]').forEach(function (b) {
    b.addEventListener('click', function () {
      editor.focus();
      if (b.dataset.cmd === 'createLink') {
        var url = prompt('Link address');
        if (url && /^(https?:|mailto:)/i.test(url.trim())) document.execCommand('createLink', false, url.trim());
      } else {
        document.execCommand(b.dataset.cmd, false, null);
      }
      syncPreview();
    });
  });
  document.getElementById('signature-source-toggle').addEventListener('click', function () {
    var showSource = source.classList.contains('hidden');
    if (showSource) source.value = editor.innerHTML; else editor.innerHTML = clean(source.value);
    source.classList.toggle('hidden', !showSource);
    editor.classList.toggle('hidden', showSource);
    syncPreview();
  });
  document.getElementById('signature-save').addEventListener('click', function () {
    var html = source.classList.contains('hidden') ? editor.innerHTML : clean(source.value);
    var status = document.getElementById('signature-status');
    save({ signature: html }).then(function () {
      status.textContent = 'Signature saved';
      status.className = 'text-sm text-green-700';
    }, function (e) {
      status.textContent = e.message || 'Failed to save';
      status.className = 'text-sm text-red-600';
    });
  });
}
