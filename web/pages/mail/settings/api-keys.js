// The API keys: the list of live keys (loaded when its tab shows), revoking one after the
// shell's question, and generating one, whose value is shown once.
import { el } from '../../shared/dom.js';
import { toast } from './page.js';

var keysLoaded = false;

function keyRow(k) {
  var li = el('li', 'flex items-center gap-3 py-3');
  var name = el('span', 'flex-1 font-medium', k.name);
  var prefix = el('code', 'text-xs text-gray-500', k.key_prefix + '…');
  var revoke = el('button', 'text-sm text-red-600 hover:underline', 'Revoke');
  revoke.type = 'button';
  revoke.onclick = function () {
    window.showConfirmModal('Revoke the key "' + k.name + '"?', function () {
      fetch('/api/api-keys/revoke?id=' + encodeURIComponent(k.id), { method: 'POST' }).then(loadKeys);
    });
  };
  li.appendChild(name); li.appendChild(prefix); li.appendChild(revoke);
  return li;
}

export function loadKeys() {
  var list = document.getElementById('api-key-list');
  if (!list) return;
  fetch('/api/api-keys/list', { cache: 'no-store' }).then(function (r) { return r.json(); }).then(function (d) {
    keysLoaded = true;
    list.innerHTML = '';
    var keys = (d && d.api_keys) || [];
    var live = keys.filter(function (k) { return !k.is_revoked; });
    if (!live.length) {
      list.appendChild(el('li', 'py-3 text-gray-500', 'No API keys yet.'));
      return;
    }
    live.forEach(function (k) { list.appendChild(keyRow(k)); });
  }).catch(function () {});
}

export function listenKeys() {
  var gen = document.getElementById('api-key-generate');
  if (gen) gen.addEventListener('click', function () {
    var name = document.getElementById('api-key-name').value.trim();
    if (!name) return;
    fetch('/api/api-keys/generate', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: name }) })
      .then(function (r) { return r.json().then(function (d) { if (!r.ok) throw new Error(d.error || 'Failed to generate'); return d; }); })
      .then(function (d) {
        document.getElementById('api-key-new-value').textContent = d.key;
        document.getElementById('api-key-new').classList.remove('hidden');
        document.getElementById('api-key-name').value = '';
        loadKeys();
      })
      .catch(function (e) { toast(e.message, 'error'); });
  });
  var section = document.getElementById('api-keys');
  if (!keysLoaded && section && !section.classList.contains('hidden')) loadKeys();
}
