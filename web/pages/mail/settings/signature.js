// The signature editor: the stored HTML goes through a strict allow-list before it enters the
// editor or the preview; formatting buttons, an HTML source view, and the save.
import { save } from './page.js';

var allowed = { B: 1, STRONG: 1, I: 1, EM: 1, U: 1, A: 1, BR: 1, P: 1, DIV: 1, SPAN: 1 };

// html with only the allowed tags (others unwrapped; script-like ones dropped with their
// content) and no attributes but an http(s) or mailto link's href.
function clean(html) {
  var doc = new DOMParser().parseFromString('<body>' + html + '</body>', 'text/html');
  (function walk(node) {
    Array.prototype.slice.call(node.childNodes).forEach(function (c) {
      if (c.nodeType === 1) {
        if (!allowed[c.tagName]) {
          if (/^(SCRIPT|STYLE|IFRAME|OBJECT|EMBED)$/.test(c.tagName)) { c.remove(); return; }
          walk(c);
          while (c.firstChild) c.parentNode.insertBefore(c.firstChild, c);
          c.remove();
          return;
        }
        Array.prototype.slice.call(c.attributes).forEach(function (a) {
          var keep = c.tagName === 'A' && a.name === 'href' && /^(https?:|mailto:)/i.test(a.value.trim());
          if (!keep) c.removeAttribute(a.name);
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
