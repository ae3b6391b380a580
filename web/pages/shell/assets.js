// Stale assets: reload once when the server's asset version moved on.

function checkAssets() {
  fetch('/api/asset-version', { cache: 'no-store' }).then(function (r) { return r.json(); }).then(function (d) {
    var mine = document.body.dataset.assetVersion;
    if (d && d.version && mine && d.version !== mine) {
      try {
        if (sessionStorage.getItem('qv-asset-kick')) return;
        sessionStorage.setItem('qv-asset-kick', 'stale:' + mine + '->' + d.version);
      } catch (e) {}
      window.location.reload();
    }
  }).catch(function () {});
}

export function installAssetCheck() {
  setTimeout(checkAssets, 3000);
  document.addEventListener('visibilitychange', function () { if (document.visibilityState === 'visible') checkAssets(); });
}
