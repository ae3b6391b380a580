  // Suite windows: switcher links launch (or focus) the sibling application, and pop-outs of app
  // paths open native windows, one per mailbox ("mailbox-" + its address).
  window.qvSuiteLaunch = function (app) {
    var menu = document.getElementById('nav-switcher-menu');
    if (menu) menu.classList.add('hidden');
    call('main.SuiteService.LaunchApp', [String(app)]).then(function (answer) {
      var a = window.qvBridgePayload(answer);
      if (a && a !== 'ok' && a !== 'self') console.log('[qv-desktop] launch ' + app + ': ' + a);
    }, function () {});
  };

  var browserOpen = window.open;
  window.open = function (address) {
    var args = arguments;
    if (typeof address !== 'string' || address.charAt(0) !== '/' || address.charAt(1) === '/')
      return browserOpen.apply(window, args);
    var name = 'window', title = 'Quorvane';
    var m = /^\/mailbox\/([^\/?#]+)/.exec(address);
    if (m) {
      var email;
      try { email = decodeURIComponent(m[1]); } catch (e) { email = m[1]; }
      name = 'mailbox-' + email;
      title = 'Mailbox \u2014 ' + email;
    }
    var tries = 0;
    (function attempt() {
      var rt = window.__qvRuntime;
      if (rt) {
        try {
          rt.call('main.WindowService.OpenInWindow', name, title, address).catch(function () { window.location.href = address; });
        } catch (e) {
          window.location.href = address;
        }
        return;
      }
      if (++tries > 40) { browserOpen.apply(window, args); return; }
      setTimeout(attempt, 50);
    })();
    return null;
  };
