// The admin console's cluster section: this node's placement, the registered nodes with their
// last heartbeat, the shard table with failovers and the settings warnings; refreshed every 15 s.
//
// Bundled into js/admin-cluster.js by scripts/build-pages.sh: cluster-view.js draws; this module
// reads the report and keeps it fresh.
import { render } from './cluster-view.js';

(function () {
  'use strict';
  var REFRESH_MS = 15000;
  var timer = null;

  function load() {
    if (timer) { clearTimeout(timer); timer = null; }
    return fetch('/api/admin/cluster', { credentials: 'same-origin', cache: 'no-store' }).then(function (r) {
      if (r.status === 401) { window.location.href = '/login'; throw new Error('Signed out'); }
      return r.json().then(function (d) {
        if (!r.ok) throw new Error((d && d.error) || ('Request failed (' + r.status + ')'));
        return d;
      });
    }).then(render, function (e) {
      document.getElementById('admin-cluster-summary').textContent = 'The cluster report could not be read: ' + e.message;
    }).then(function () {
      if (!document.hidden) timer = setTimeout(load, REFRESH_MS);
    });
  }

  document.getElementById('admin-cluster-refresh').addEventListener('click', load);
  document.addEventListener('visibilitychange', function () { if (!document.hidden && !timer) load(); });
  load();
})();
