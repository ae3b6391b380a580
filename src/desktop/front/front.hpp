// The proxy front of the single-process desktop: the window shell's one asset handler. Every
// request of the web view passes through it to the in-process server on the loopback
// listener: it marks the request as coming from the application shell (X-QV-App "desktop"),
// adds the persisted session as the authToken cookie, rebuilds bodies the web view lost from
// X-QV-Body-Mirror, sends a fresh window to the sign-in page, and turns redirects of page
// navigations into small pages that move the window with a script.
//
// Thread-safe: the shell calls serve() from several threads at once; the only shared state is
// the session (its own lock) and the upstream (thread-safe by contract).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/data/session.hpp"
#include "http/handler.hpp"
#include "util/result.hpp"

namespace qv::desktop::front {

inline constexpr std::string_view kAppHeader = "X-QV-App";
inline constexpr std::string_view kMirrorHeader = "X-QV-Body-Mirror";

// One cookie of a Set-Cookie line; maxAge 0 when the line has none (or a malformed one), and
// maxAgeSet tells the two apart.
struct SetCookie {
    std::string name;
    std::string value;
    int64_t maxAge = 0;
    bool maxAgeSet = false;
};
// Every Set-Cookie line with a "=" in its first piece, in order; names and values trimmed,
// quotes kept; Max-Age read only when it is an optional "-" and decimal digits.
std::vector<SetCookie> readSetCookies(const http::Headers& headers);

// The server's answer as the front sees it, body read whole.
struct UpstreamResponse {
    int status = 0;
    http::Headers headers;
    std::string body;
};
// One exchange with the server for a request already rewritten by the front. Thread-safe.
// An error when the exchange failed; the front answers 502 then.
using Upstream = std::function<Result<UpstreamResponse>(const http::Request&)>;

// The upstream at `base` ("http(s)://host[:port][/path][?query]"): the request path is joined
// after the base path, its query after the base query with "&"; Host is the base's host,
// hop-by-hop headers are dropped, the core token is sent in X-Core-Token when not empty (and
// never the request's own), redirects are not followed, compressed bodies pass as they came.
// Server certificates are verified against the system roots (SSL_CERT_FILE when set).
// Connections are kept and reused.
struct UpstreamOptions {
    // A page load (a GET navigation, or an htmx request for part of a page) whose answer has not
    // begun within this fails ("Timeout was reached: no answer within <n>s"); 0: only the
    // exchange's own limit.
    std::chrono::milliseconds pageFirstByte{0};
};
Upstream httpUpstream(std::string base, std::string coreToken, UpstreamOptions opts = {});
// The upstream on 127.0.0.1:<port>.
Upstream loopbackUpstream(int port, std::string coreToken);

// The body the web view lost, rebuilt from X-QV-Body-Mirror: when the request has a body
// stream, a non-empty mirror and no positive Content-Length, the decoded mirror (when it decodes
// to at least one byte) becomes the body with its Content-Length, and Content-Type
// "application/json" when it had none; "<tag> body mirror used: …" is logged. The mirror header
// is removed whenever there is a body stream.
void repairBody(http::Request& r, std::string_view logTag);
// The Cookie header without its empty authToken pairs, then "authToken=<token>" added.
void addSessionCookie(http::Request& r, const std::string& token);
// The request carries a non-empty authToken cookie.
bool hasAuthCookie(const http::Request& r);
// Connection-level headers that a proxy never passes on.
bool isHopByHop(std::string_view name);

// GET, no (or an empty) HX-Request, an Accept without "application/json" and a
// Sec-Fetch-Mode without "cors".
bool isPageNavigation(const http::Request& r);

// Every %XX becomes its byte, "+" stays; nothing on a malformed escape.
std::optional<std::string> decodeMirror(std::string_view mirror);

// The three-line page that moves the window to `location` with location.replace; the location
// is written as a JSON string literal (quotes, "<", ">", "&", U+2028/9 escaped), so nothing in
// it ends the script.
std::string redirectPage(std::string_view location);
// The window may be sent to an app path (one "/", no "//" or "\") or an http(s) address;
// anything else is sent to "/".
std::string safeRedirectTarget(std::string_view location);

// Captures authToken cookies into the session (when given) and replaces a redirect answering
// a page navigation by the redirect page (status 200, no-store). Never fails.
void rewriteRedirect(UpstreamResponse& resp, const http::Request& req, DesktopSession* session);

class Front {
public:
    Front(Upstream upstream, std::shared_ptr<DesktopSession> session);
    // Rewrites, forwards and answers one request of the web view. r.body may be null: the web
    // view sent no body stream at all.
    void serve(http::Request& r, http::ResponseWriter& w) const;
    http::Handler handler() const;

private:
    Upstream upstream_;
    std::shared_ptr<DesktopSession> session_;
};

// Stands for the front until it exists: serve() waits for open() and hands the request on.
// After close() without a front, requests (waiting or new) are answered 503. Thread-safe.
class Gate {
public:
    void open(std::shared_ptr<const Front> front);
    void close();
    void serve(http::Request& r, http::ResponseWriter& w);

private:
    std::mutex mu_;  // guards front_ and closed_
    std::condition_variable cv_;
    std::shared_ptr<const Front> front_;
    bool closed_ = false;
};

}  // namespace qv::desktop::front
