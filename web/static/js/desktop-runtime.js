// The window shell's runtime: the page's way to the native side. Injected by the shell at
// document start into every app page (and loaded again by the layout, which then does nothing).
// window.__qvRuntime: call("main.<Service>.<Method>", ...args) -> promise of the answer;
// on(event, fn) -> unsubscribe; emit(event, data); openURL(address); response(uploadAnswer).
// Bodies holding files (fetch, Request, XHR) travel through the shell's UploadService.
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

  // File and Blob bodies cannot cross the shell's scheme handler (and WebKitGTK crashes on them
  // in an XHR): every fetch or XHR body holding one goes to the shell's UploadService instead,
  // which posts it to the server as a multipart form and hands back the reply.
  function isBlob(v) { return typeof Blob !== 'undefined' && v instanceof Blob; }
  function carriesFile(body) {
    if (!body) return false;
    if (isBlob(body)) return true;
    if (typeof FormData !== 'undefined' && body instanceof FormData) {
      var found = false;
      body.forEach(function (v) { if (isBlob(v)) found = true; });
      return found;
    }
    return false;
  }
  // A Request built around such a body carries it to fetch later, so requests remember the body
  // that holds a file (reading it back from the request is not safe in this web view); copies
  // (new Request(request), clone()) keep it unless given a body of their own.
  var NativeRequest = window.Request;
  var fileRequests = new WeakMap();
  function requestCarriesFile(input) { return input instanceof NativeRequest && fileRequests.has(input); }
  function bodyCarriesFile(input, init) {
    if (init && init.body !== undefined) return carriesFile(init.body);
    return requestCarriesFile(input);
  }
  if (NativeRequest) {
    var QvRequest = function Request(input, init) {
      if (!new.target) throw new TypeError("Failed to construct 'Request': Please use the 'new' operator.");
      var request = new NativeRequest(input, init);
      if (bodyCarriesFile(input, init))
        fileRequests.set(request, init && init.body !== undefined ? init.body : fileRequests.get(input));
      return request;
    };
    QvRequest.prototype = NativeRequest.prototype;
    Object.setPrototypeOf(QvRequest, NativeRequest);
    Object.defineProperty(NativeRequest.prototype, 'constructor',
      { value: QvRequest, writable: true, configurable: true, enumerable: false });
    var nativeClone = NativeRequest.prototype.clone;
    NativeRequest.prototype.clone = function () {
      var copy = nativeClone.apply(this, arguments);
      if (fileRequests.has(this)) fileRequests.set(copy, fileRequests.get(this));
      return copy;
    };
    Object.defineProperty(window, 'Request', { value: QvRequest, writable: true, configurable: true, enumerable: false });
  }

  // The path of an address on this page's origin ("/api/x?y"), or null for any other origin.
  function appPathOf(url) {
    try {
      var u = new URL(String(url), location.href);
      return u.origin === location.origin ? u.pathname + u.search : null;
    } catch (e) { return null; }
  }
  // Base64 of a blob's bytes by the engine's own encoder: building the text in script takes
  // seconds for a file of 25 MB. Uint8Array's toBase64 encodes the bytes once; a data address
  // (the fallback) is encoded, then prefixed, then cut.
  var nativeToBase64 = typeof Uint8Array.prototype.toBase64 === 'function';
  function blobBase64(blob) {
    if (nativeToBase64 && typeof blob.arrayBuffer === 'function')
      return blob.arrayBuffer().then(function (bytes) { return new Uint8Array(bytes).toBase64(); });
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () {
        var url = String(reader.result), comma = url.lastIndexOf(',');
        resolve(comma < 0 ? '' : url.slice(comma + 1));
      };
      reader.onerror = function () { reject(reader.error || new Error('the file could not be read')); };
      reader.readAsDataURL(blob);
    });
  }
  function fileArg(field, blob, fallbackName) {
    return blobBase64(blob).then(function (b64) {
      return { field: field, name: blob.name || fallbackName, type: blob.type || 'application/octet-stream', dataB64: b64 };
    });
  }
  // A form's text entries become fields, its files files; a bare blob is one file "file".
  function uploadParts(body) {
    if (isBlob(body)) return fileArg('file', body, 'pasted-file').then(function (f) { return { files: [f], fields: {} }; });
    var fields = {}, pending = [];
    body.forEach(function (v, k) {
      if (isBlob(v)) pending.push(fileArg(k, v, 'file'));
      else fields[k] = String(v);
    });
    return Promise.all(pending).then(function (files) { return { files: files, fields: fields }; });
  }
  // The service's answer ({status, statusText, bodyText, json}) as a fetch Response; no reply
  // (status 0) or an impossible status is a network failure, as fetch reports one.
  function serviceResponse(answer) {
    if (Array.isArray(answer) && answer.length === 1) answer = answer[0];
    if (!answer || typeof answer.status !== 'number' || answer.status < 200 || answer.status > 599)
      throw new TypeError('Load failed' + (answer && answer.bodyText ? ': ' + answer.bodyText : ''));
    var hasJSON = answer.json !== null && answer.json !== undefined;
    var reason = String(answer.statusText || '').replace(/^\d+\s*/, '');
    return new Response(answer.bodyText || '', {
      status: answer.status, statusText: reason,
      headers: { 'Content-Type': hasJSON ? 'application/json' : 'text/plain' }
    });
  }
  function uploadBody(url, body) {
    var path = appPathOf(url);
    if (path === null) return Promise.reject(new TypeError('File uploads go to this application only'));
    return uploadParts(body).then(function (p) {
      return post({ kind: 'call', name: 'main.UploadService.Upload', args: [path, p.files, p.fields] });
    }).then(serviceResponse);
  }

  var nativeFetch = window.fetch;
  window.fetch = function (input, init) {
    if (!bodyCarriesFile(input, init)) return nativeFetch.apply(this, arguments);
    try {
      if (init && init.body !== undefined) return uploadBody(input instanceof NativeRequest ? input.url : input, init.body);
      return uploadBody(input.url, fileRequests.get(input));
    } catch (e) { return Promise.reject(e); }
  };

  // An XHR with a file body is answered from the upload: the request's state, status and text
  // are set on the object and its events fire as for a finished load.
  var nativeOpen = XMLHttpRequest.prototype.open;
  var nativeSend = XMLHttpRequest.prototype.send;
  var xhrTargets = new WeakMap();
  XMLHttpRequest.prototype.open = function (method, url) {
    xhrTargets.set(this, String(url));
    return nativeOpen.apply(this, arguments);
  };
  function settle(xhr, props, events) {
    Object.keys(props).forEach(function (k) {
      Object.defineProperty(xhr, k, { value: props[k], configurable: true });
    });
    events.forEach(function (name) { xhr.dispatchEvent(new ProgressEvent(name)); });
  }
  XMLHttpRequest.prototype.send = function (body) {
    if (!carriesFile(body)) return nativeSend.apply(this, arguments);
    var xhr = this, url = xhrTargets.get(this) || location.href;
    uploadBody(url, body).then(function (resp) {
      return resp.text().then(function (text) {
        var value = text;
        if (xhr.responseType === 'json') { try { value = JSON.parse(text); } catch (e) { value = null; } }
        settle(xhr, { readyState: 4, status: resp.status, statusText: resp.statusText, responseText: text,
          response: value, responseURL: new URL(url, location.href).href }, ['readystatechange', 'load', 'loadend']);
      });
    }).catch(function (e) {
      console.error('[qv-desktop] upload failed:', e);
      settle(xhr, { readyState: 4, status: 0, statusText: '', responseText: '', response: null },
        ['readystatechange', 'error', 'loadend']);
    });
  };
  // A beacon cannot wait for the shell: one carrying a file is refused as the API refuses one
  // it cannot queue.
  if (navigator.sendBeacon) {
    var nativeBeacon = navigator.sendBeacon;
    navigator.sendBeacon = function (url, data) {
      if (carriesFile(data)) {
        console.error('[qv-desktop] a beacon cannot carry a file in the desktop window');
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
    openURL: function (url) { return post({ kind: 'openURL', url: String(url) }); },
    // The UploadService's answer as a fetch Response (for the bridge's large-body route).
    response: serviceResponse
  };

  function ready() {
    post({ kind: 'ready' }).then(function () {
      document.dispatchEvent(new Event('qv:runtime-ready'));
    }, function () {});
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready, { once: true });
  else ready();
})();
