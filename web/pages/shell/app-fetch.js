// Same-origin requests carry X-QV-App so the session is promoted to the application class,
// whether the page asks through fetch or through htmx.

import { origin } from './page.js';

export function installAppFetch() {
  if (window.htmx) htmx.config.timeout = 8000;
  if (!window.__qvAppFetch) {
    window.__qvAppFetch = true;
    var baseFetch = window.fetch;
    window.fetch = function (input, init) {
      try {
        var url = typeof input === 'string' ? input : (input && input.url) || '';
        if (url.charAt(0) === '/' && url.charAt(1) !== '/' || url.indexOf(origin) === 0) {
          init = Object.assign({}, init || {});
          var h = new Headers(init.headers || (typeof input !== 'string' && input.headers) || {});
          if (!h.has('X-QV-App')) h.set('X-QV-App', 'client');
          init.headers = h;
        }
      } catch (e) { /* the call goes on unchanged */ }
      return baseFetch.call(this, input, init);
    };
  }
  document.addEventListener('htmx:configRequest', function (e) {
    e.detail.headers['X-QV-App'] = 'client';
  });
}
