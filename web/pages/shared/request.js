// The pages' one way to call the API: same-origin and never cached; a signed-out answer
// goes to the sign-in page and a refusal rejects with the server's error text.

// body: FormData goes as it is, any other value (when given) as JSON; headers are added as given.
export function request(method, url, body, headers) {
  var opts = { method: method, credentials: 'same-origin', cache: 'no-store', headers: headers || {} };
  if (body instanceof FormData) {
    opts.body = body;
  } else if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  return fetch(url, opts).then(function (r) {
    if (r.status === 401) { window.location.href = '/login'; throw new Error('Signed out'); }
    return r.json().catch(function () { return null; }).then(function (d) {
      if (!r.ok) throw new Error((d && d.error) || ('Request failed (' + r.status + ')'));
      return d;
    });
  });
}
