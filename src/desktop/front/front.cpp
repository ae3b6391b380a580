/*
 * Passes each window request to the server behind it, adjusting the request on the way in and the
 * answer on the way out. Front::serve adds the stored login token, restores a body that got lost,
 * and sends a signed-out visit of "/" to the login page. After the upstream call, rewriteRedirect
 * keeps the stored session in step with the server's cookies and turns page redirects into a small
 * script page. Gate sits before a Front that may not exist yet: requests wait in it until open or
 * close is called.
 */
#include "desktop/front/front.hpp"

#include <charconv>

#include "desktop/process/start_trace.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::desktop::front {

namespace {

// Strips spaces and tabs only, at both ends; the result is a view into the caller's text.
std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Compares without regard to case. The casts matter: std::tolower is undefined for negative char
// values.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The whole text must be one decimal number, with at most a leading minus: "12 ", "+5", "-" and ""
// give nothing. A number too large for 64 bits gives nothing as well, because from_chars reports
// it as out of range.
std::optional<int64_t> strictInt(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The declared body length: Content-Length when it parses, else -1 (unknown).
int64_t declaredLength(const http::Request& r) {
    auto v = strictInt(r.headers.get("Content-Length"));
    return v ? *v : -1;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

// Folds all Cookie lines into one and puts the token last: "a=1; authToken=; b=2" with token T
// becomes "a=1; b=2; authToken=T". Call it only when hasAuthCookie is false, since it drops each
// authToken pair it meets.
void addSessionCookie(http::Request& r, const std::string& token) {
    std::string kept;
    for (std::string_view line : r.headers.values("Cookie")) {
        size_t start = 0;
        // The test is <= because a line ending in ';' leaves one last empty piece at start ==
        // size, which is skipped. Otherwise start ends up one past the size and stops the loop.
        while (start <= line.size()) {
            size_t end = line.find(';', start);
            if (end == std::string_view::npos) end = line.size();
            std::string_view pair = trimSpace(line.substr(start, end - start));
            start = end + 1;
            if (pair.empty()) continue;
            if (trimSpace(pair.substr(0, pair.find('='))) == "authToken") continue;  // only empty ones reach here
            if (!kept.empty()) kept += "; ";
            kept += pair;
        }
    }
    if (!kept.empty()) kept += "; ";
    kept += "authToken=" + token;
    // The old lines are removed only now, after the loop above has read them.
    r.headers.remove("Cookie");
    r.headers.set("Cookie", kept);
}

// An authToken cookie with an empty value counts as no login, so the stored token may still be
// added.
bool hasAuthCookie(const http::Request& r) {
    auto c = r.cookie("authToken");
    return c && !c->empty();
}

// Restores a body from its copy in the mirror header. The copy is used only when the declared
// length is zero, negative, unreadable or absent; a positive length means the real body is kept.
void repairBody(http::Request& r, std::string_view logTag) {
    const std::string mirror(r.headers.get(kMirrorHeader));
    if (!mirror.empty() && r.body) {
        if (declaredLength(r) <= 0) {
            if (auto text = decodeMirror(mirror); text && !text->empty()) {
                log::printf("{} body mirror used: {} {} (rebuilt {} bytes)", logTag, r.method, r.path, text->size());
                // The length must follow the rebuilt text, or the old zero would still describe
                // the request. It is read from text before the move below empties it.
                r.headers.set("Content-Length", std::to_string(text->size()));
                // A form or text body stays what it was; only a body without a type is JSON.
                if (r.headers.get("Content-Type").empty()) r.headers.set("Content-Type", "application/json");
                r.body = http::Body::fromString(std::move(*text));
            }
        }
        // Removed whether or not it was used, so the mirror does not travel on to the server with
        // the request.
        r.headers.remove(kMirrorHeader);
        return;
    }
    // Only a log line; the request goes on unchanged. GET, HEAD, DELETE and the logout path are
    // left out because an empty body is normal there.
    if (mirror.empty() && r.body && r.method != "GET" && r.method != "HEAD" && r.method != "DELETE" &&
        declaredLength(r) <= 0 && r.body->size() == 0 && r.path != "/api/auth/logout") {
        log::printf("{} WARNING: {} {} arrived with empty body and no {} header — handler will reject it", logTag,
                    r.method, r.path, kMirrorHeader);
    }
}

// These fields describe a single HTTP connection, so an answer passed on over another one must not
// carry them.
bool isHopByHop(std::string_view name) {
    static constexpr std::string_view kHop[] = {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                                                "TE",         "Trailer",    "Transfer-Encoding",  "Upgrade"};
    for (auto h : kHop)
        if (iequals(h, name)) return true;
    return false;
}

std::vector<SetCookie> readSetCookies(const http::Headers& headers) {
    std::vector<SetCookie> out;
    for (std::string_view line : headers.values("Set-Cookie")) {
        // Pieces are pushed before the end test, so there is at least one and pieces[0] below is
        // valid even for an empty line.
        std::vector<std::string_view> pieces;
        size_t start = 0;
        while (true) {
            size_t end = line.find(';', start);
            pieces.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        const size_t eq = pieces[0].find('=');
        // Without '=' there is no name and value pair, so the whole line is skipped.
        if (eq == std::string_view::npos) continue;
        SetCookie c;
        c.name = trimSpace(pieces[0].substr(0, eq));
        c.value = trimSpace(pieces[0].substr(eq + 1));
        for (size_t i = 1; i < pieces.size(); ++i) {
            std::string_view attr = trimSpace(pieces[i]);
            const size_t aeq = attr.find('=');
            if (aeq == std::string_view::npos || !iequals(attr.substr(0, aeq), "Max-Age")) continue;
            // A Max-Age that is not a plain integer is ignored and the cookie is kept; of several
            // valid ones the last counts.
            if (auto v = strictInt(attr.substr(aeq + 1))) {
                c.maxAge = *v;
                c.maxAgeSet = true;
            }
        }
        out.push_back(std::move(c));
    }
    return out;
}

// Tells a page load from a script's request. htmx sends HX-Request, and fetch calls are known by
// their Accept or Sec-Fetch-Mode value; those keep the redirect as the server sent it.
bool isPageNavigation(const http::Request& r) {
    return r.method == "GET" && r.headers.get("HX-Request").empty() &&
           !contains(r.headers.get("Accept"), "application/json") && !contains(r.headers.get("Sec-Fetch-Mode"), "cors");
}

// Undoes percent encoding: "%7B" gives 7 * 16 + 11 = 123, the character '{'. A '+' stays a plus,
// unlike in form decoding. One bad escape rejects the whole text, so no half-decoded body is used.
std::optional<std::string> decodeMirror(std::string_view mirror) {
    std::string out;
    out.reserve(mirror.size());
    for (size_t i = 0; i < mirror.size(); ++i) {
        if (mirror[i] != '%') {
            out += mirror[i];
            continue;
        }
        // Two digits must follow the percent sign: in "%4", i is 0 and the size 2, so 0 + 2 >= 2
        // rejects it.
        if (i + 2 >= mirror.size()) return std::nullopt;
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = hex(mirror[i + 1]), lo = hex(mirror[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string safeRedirectTarget(std::string_view location) {
    // One leading slash is a path in the app. A second slash or a backslash after it is excluded,
    // because browsers read "//host" and "/\host" as another host.
    const bool appPath = location.size() >= 1 && location[0] == '/' &&
                         (location.size() == 1 || (location[1] != '/' && location[1] != '\\'));
    auto startsWithNoCase = [&](std::string_view prefix) {
        return location.size() >= prefix.size() && iequals(location.substr(0, prefix.size()), prefix);
    };
    if (appPath || startsWithNoCase("http://") || startsWithNoCase("https://")) return std::string(location);
    // All else, such as "javascript:" addresses, relative paths and an empty text, leads to the
    // start page.
    return "/";
}

std::string redirectPage(std::string_view location) {
    std::string target = safeRedirectTarget(location);
    std::string quoted;
    for (char c : target) {
        // A double quote becomes its percent form, which means the same in an address and cannot
        // end the script's string.
        if (c == '"') quoted += "%22";
        else quoted += c;
    }
    return "<!DOCTYPE html>\n"
           "<html><head><meta charset=\"utf-8\"><title>Redirecting…</title></head>\n"
           "<body><script>window.location.replace(" +
           json::quoteString(quoted) + ");</script></body></html>";
}

// Cookies are handled first and for every status, so a login or logout that answers with a
// redirect, or to a script, still updates the session. A null session skips that part only.
void rewriteRedirect(UpstreamResponse& resp, const http::Request& req, DesktopSession* session) {
    if (session) {
        for (const SetCookie& c : readSetCookies(resp.headers)) {
            if (c.name != "authToken") continue;
            if (c.maxAge < 0 || (c.maxAge == 0 && c.value.empty())) session->Clear();
            else if (!c.value.empty()) session->Set(c.value);
        }
    }
    // Copied into a string because the header is removed further down.
    const std::string location(resp.headers.get("Location"));
    if (resp.status < 300 || resp.status > 399 || location.empty() || !isPageNavigation(req)) return;
    resp.body = redirectPage(location);
    // The script page needs status 200 to be shown, and without Location nothing else acts on the
    // redirect. no-store keeps the page from being replayed from a cache later.
    resp.status = 200;
    resp.headers.remove("Location");
    resp.headers.set("Content-Type", "text/html; charset=utf-8");
    resp.headers.set("Cache-Control", "no-store");
    resp.headers.set("Content-Length", std::to_string(resp.body.size()));
}

Front::Front(Upstream upstream, std::shared_ptr<DesktopSession> session)
    : upstream_(std::move(upstream)), session_(std::move(session)) {}

http::Handler Front::handler() const {
    // The handler holds a plain this pointer, so the Front has to outlive every copy of it.
    return [this](http::Request& r, http::ResponseWriter& w) { serve(r, w); };
}

void Front::serve(http::Request& r, http::ResponseWriter& w) const {
    r.headers.set(kAppHeader, "desktop");
    // Comes before the test for "/" below, so that a stored token already counts as signed in
    // there.
    if (session_) {
        const std::string token = session_->Token();
        if (!token.empty() && !hasAuthCookie(r)) addSessionCookie(r, token);
    }
    repairBody(r, "[desktop]");
    // Changes the target inside this process instead of answering with a redirect; "/?a=1" reaches
    // the server as "/login?a=1". htmx requests are left alone.
    if (r.path == "/" && r.headers.get("HX-Request").empty() && !hasAuthCookie(r)) {
        log::printf("[desktop] {} {} → login (no session)", r.method, r.path);
        (void)r.setTarget(r.rawQuery.empty() ? "/login" : "/login?" + r.rawQuery);
    } else if (r.path == "/api/auth/logout" && session_) {
        // The token was added to this request above, so the server still learns which session to
        // end although the stored copy is now gone.
        session_->Clear();
    }

    if (startTraceOn()) startMark("front: " + r.method + " " + r.path);
    auto resp = upstream_(r);
    if (startTraceOn()) startMark("front: answered " + r.path + " " + std::to_string(resp ? resp->status : 502));
    // An upstream error carries no response, so it has to be answered before rewriteRedirect uses
    // one.
    if (!resp) {
        log::printf("[desktop] proxy: {} {}: {}", r.method, r.path, resp.error().message);
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.writeHeader(502);
        w.write("Bad Gateway");
        return;
    }
    rewriteRedirect(*resp, r, session_.get());
    for (const auto& f : resp->headers.fields()) {
        // Content-Length is not copied from the answer; the body is written whole below.
        if (isHopByHop(f.name) || iequals(f.name, "Content-Length")) continue;
        // add instead of set keeps repeated fields, such as several Set-Cookie lines, apart.
        w.header().add(f.name, f.value);
    }
    w.writeHeader(resp->status);
    w.write(resp->body);
}

void Gate::open(std::shared_ptr<const Front> front) {
    {
        std::lock_guard lk(mu_);
        front_ = std::move(front);
    }
    // Wakes all waiting requests, after the lock is released so that they can take it at once.
    cv_.notify_all();
}

void Gate::close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

void Gate::serve(http::Request& r, http::ResponseWriter& w) {
    std::shared_ptr<const Front> f;
    {
        std::unique_lock lk(mu_);
        // The condition is tested before waiting, so a request that comes after open or close does
        // not block.
        cv_.wait(lk, [&] { return front_ || closed_; });
        // The shared pointer is copied under the lock and used outside it: requests run side by
        // side, and the Front stays alive until the last one ends.
        f = front_;
    }
    // Empty only when the gate was closed without ever having been given a front.
    if (!f) {
        w.writeHeader(503);
        return;
    }
    f->serve(r, w);
}

}  // namespace qv::desktop::front
