// The pages' one way to call the API: same-origin and never cached; a signed-out answer
// goes to the sign-in page and a refusal rejects with the server's error text.

// body: FormData goes as it is, any other value (when given) as JSON; headers are added as given.
// The pages that had their own helper keep their wording through opts:
//   signIn      false: a 401 is a refusal like any other instead of going to sign in;
//   signedOut   the error's text once a 401 has sent the page to sign in ('Signed out');
//   failText    function (status, text): the error's text when the server's answer names none
//               ('Request failed (<status>)');
//   empty       function (): what an answer that is not JSON resolves to (null);
//   cache       the request's cache mode ('no-store').
// A refusal's error carries the status and the answer's value as err.status and err.data.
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
    if (r.status === 401 && opts.signIn !== false) { window.location.href = '/login'; throw new Error(opts.signedOut || 'Signed out'); }
    return r.text().then(function (text) {
      var d;
      try { d = JSON.parse(text); } catch (e) { d = opts.empty ? opts.empty() : null; }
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
  empty: function () { return {}; }
};
