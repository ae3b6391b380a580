// The engine smoke page: reports the engine's ready, failure and unsaved state from its frame.
(function () {
  'use strict';
  var status = document.getElementById('cw-status');
  var dirty = document.getElementById('cw-dirty');
  var frame = document.getElementById('cw-frame');
  var settled = false;
  function show(text, cls) { status.textContent = text; status.className = cls; }
  window.addEventListener('message', function (e) {
    if (e.origin !== location.origin || !frame || e.source !== frame.contentWindow) return;
    var m = e.data || {};
    if (m.type === 'cellweave:ready') { settled = true; show('cellweave:ready — version ' + m.version, 'ok'); }
    else if (m.type === 'cellweave:failed') { settled = true; show('cellweave:failed — ' + (m.error || 'unknown'), 'err'); }
    else if (m.type === 'cellweave:dirty') dirty.textContent = m.dirty ? 'unsaved changes' : '';
  });
  setTimeout(function () { if (!settled) show('timed out waiting for cellweave:ready', 'err'); }, 30000);
})();
