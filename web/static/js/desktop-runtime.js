// The window shell's runtime: the page's way to the native side. Injected by the shell at
// document start into every app page (and loaded again by the layout, which then does nothing).
// window.__qvRuntime: call("main.<Service>.<Method>", ...args) -> promise of the answer;
// on(event, fn) -> unsubscribe; emit(event, data); openURL(address).
(function () {
  'use strict';
  if (window.__qvRuntime) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv;
  if (!channel) return;  // a plain browser: no shell
  var listeners = {};

  function post(msg) { return channel.postMessage(msg); }

  window.__qvShellDeliver = function (batch) {
    for (var i = 0; i < batch.length; i++) {
      var name = batch[i][0], arg = batch[i][1];
      var list = (listeners[name] || []).slice();
      for (var j = 0; j < list.length; j++) {
        try { list[j]({ name: name, data: arg }); } catch (e) { console.error('[qv-desktop] listener of ' + name, e); }
      }
    }
  };

  // File and Blob bodies cannot cross the shell's scheme handler yet: refuse them here with a
  // clear error rather than lose the request.
  var refusal = 'File uploads are not available in the desktop window yet';
  function carriesFile(body) {
    if (!body) return false;
    if (typeof Blob !== 'undefined' && body instanceof Blob) return true;
    if (typeof FormData !== 'undefined' && body instanceof FormData) {
      var found = false;
      body.forEach(function (v) { if (typeof Blob !== 'undefined' && v instanceof Blob) found = true; });
      return found;
    }
    return false;
  }
  // A Request built around such a body carries it to fetch later, so requests remember whether
  // theirs holds a file; copies (new Request(request), clone()) keep the mark unless given a
  // body of their own.
  var NativeRequest = window.Request;
  var fileRequests = new WeakSet();
  function requestCarriesFile(input) { return input instanceof NativeRequest && fileRequests.has(input); }
  function bodyCarriesFile(input, init) {
    if (init && init.body !== undefined) return carriesFile(init.body);
    return requestCarriesFile(input);
  }
  if (NativeRequest) {
    var QvRequest = function Request(input, init) {
      if (!new.target) throw new TypeError("Failed to construct 'Request': Please use the 'new' operator.");
      var request = new NativeRequest(input, init);
      if (bodyCarriesFile(input, init)) fileRequests.add(request);
      return request;
    };
    QvRequest.prototype = NativeRequest.prototype;
    Object.setPrototypeOf(QvRequest, NativeRequest);
    Object.defineProperty(NativeRequest.prototype, 'constructor',
      { value: QvRequest, writable: true, configurable: true, enumerable: false });
    var nativeClone = NativeRequest.prototype.clone;
    NativeRequest.prototype.clone = function () {
      var copy = nativeClone.apply(this, arguments);
      if (fileRequests.has(this)) fileRequests.add(copy);
      return copy;
    };
    Object.defineProperty(window, 'Request', { value: QvRequest, writable: true, configurable: true, enumerable: false });
  }
  var nativeFetch = window.fetch;
  window.fetch = function (input, init) {
    if (bodyCarriesFile(input, init)) return Promise.reject(new TypeError(refusal));
    return nativeFetch.apply(this, arguments);
  };
  var nativeSend = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.send = function (body) {
    if (carriesFile(body)) throw new TypeError(refusal);
    return nativeSend.apply(this, arguments);
  };
  // A beacon has no error to report: it is refused the way the API refuses one it cannot queue.
  if (navigator.sendBeacon) {
    var nativeBeacon = navigator.sendBeacon;
    navigator.sendBeacon = function (url, data) {
      if (carriesFile(data)) {
        console.error('[qv-desktop] ' + refusal);
        return false;
      }
      return nativeBeacon.apply(this, arguments);
    };
  }

  window.__qvRuntime = {
    call: function (name) {
      var args = Array.prototype.slice.call(arguments, 1);
      return post({ kind: 'call', name: name, args: args });
    },
    on: function (name, fn) {
      (listeners[name] = listeners[name] || []).push(fn);
      return function () {
        var list = listeners[name] || [];
        var at = list.indexOf(fn);
        if (at >= 0) list.splice(at, 1);
      };
    },
    emit: function (name, data) { return post({ kind: 'emit', name: name, data: data === undefined ? null : data }); },
    openURL: function (url) { return post({ kind: 'openURL', url: String(url) }); }
  };

  function ready() {
    post({ kind: 'ready' }).then(function () {
      document.dispatchEvent(new Event('qv:runtime-ready'));
    }, function () {});
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready, { once: true });
  else ready();
})();
