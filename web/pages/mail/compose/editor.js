// The rich-text editor's toolbar: bold, italic, strike-through, lists, block quote and link,
// with the buttons of the formats at the caret shown as on.
function updateToolbar() {
  ['bold', 'italic', 'strikeThrough', 'insertUnorderedList', 'insertOrderedList'].forEach(function (cmd) {
    var b = document.querySelector('#format-toolbar [data-cmd="' + cmd + '"]');
    var on = false;
    try { on = document.queryCommandState(cmd); } catch (e) {}
    if (b) b.classList.toggle('qv-on', on);
  });
}

export function listenEditor(editor) {
  document.querySelectorAll('#format-toolbar [data-cmd]').forEach(function (btn) {
    btn.addEventListener('mousedown', function (e) { e.preventDefault(); });
    btn.addEventListener('click', function () {
      var cmd = btn.getAttribute('data-cmd');
      editor.focus();
      if (cmd === 'createLink') {
        var url = window.prompt('Link address', 'https://');
        if (!url || url === 'https://') return;
        if (!/^(https?:|mailto:)/i.test(url)) url = 'https://' + url;
        document.execCommand('createLink', false, url);
        return;
      }
      if (cmd === 'formatBlock') {
        var inQuote = document.queryCommandValue('formatBlock') === 'blockquote';
        document.execCommand('formatBlock', false, inQuote ? 'div' : 'blockquote');
        return;
      }
      document.execCommand(cmd, false, null);
      updateToolbar();
    });
  });
  document.addEventListener('selectionchange', function () {
    if (document.activeElement === editor) updateToolbar();
  });
}
