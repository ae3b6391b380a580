// The pages' one way to call the API: same-origin and never cached; a signed-out answer
// goes to the sign-in page and a refusal rejects with the server's error text.

// body: FormData goes as it is, any other value (when given) as JSON; headers are added as given.
// opts keeps a page's own handling where it differs:
//   signedOut: the text a signed-out answer rejects with (default "Signed out"); false: a 401 is
//              a refusal like any other and the page stays;
//   notJSON:   what an answer whose body is not JSON reads as, given its text (default null);
//   failText:  function (status, text): the error's text when the answer names none
//              (default "Request failed (<status>)");
//   cache:     the request's cache mode (default "no-store").
// A refusal's error carries the answer's status and its body as read (status, data).
export function request(method, url, body, headers, opts) {
  opts = opts || {};
  var init = { method: method, credentials: 'same-origin', cache: opts.cache || 'no-store', headers: headers || {} };
  if (body instanceof FormData) {
    init.body = body;
  } else if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  return fetch(url, init).then(function (r) {
    if (r.status === 401 && opts.signedOut !== false) {
      window.location.href = '/login';
      throw new Error(opts.signedOut || 'Signed out');
    }
    return r.text().catch(function () { return ''; }).then(function (text) {
      var d;
      try { d = JSON.parse(text); } catch (e) { d = opts.notJSON ? opts.notJSON(text) : null; }
      if (!r.ok) {
        var err = new Error((d && d.error) || (opts.failText ? opts.failText(r.status, text) : 'Request failed (' + r.status + ')'));
        err.status = r.status;
        err.data = d;
        throw err;
      }
      return d;
    });
  });
}

// The wording of the pages whose helper said "HTTP <status>" and resolved a bodiless answer to {}.
export var HTTP_WORDING = {
  signedOut: 'signed out',
  failText: function (status) { return 'HTTP ' + status; },
  notJSON: function () { return {}; }
};
