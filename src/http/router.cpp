/*
 * Sorts patterns into three tables at registration and picks one outcome per request from them.
 * The raw path is cleaned first and then decoded for matching, while redirects are built from the
 * cleaned, still escaped form. serve() and optionsFor() both go through decide(), so the options
 * read before the body belong to the route that later runs.
 */
#include "http/router.hpp"

#include "http/path.hpp"
#include "http/query.hpp"
#include "http/reply.hpp"

namespace qv::http {

namespace {

bool validMethod(std::string_view m) {
    if (m.empty()) return false;
    for (char c : m)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

// The path the patterns are compared with: escapes decoded except an escaped slash,
// which stays "%2F" so that it can never split or join path elements.
std::string matchForm(std::string_view escaped) {
    // For example "/a%2fb%20c" becomes "/a%2Fb c": both spellings of the escaped slash end up as
    // one, so a pattern needs only the upper-case form.
    std::string out;
    out.reserve(escaped.size());
    size_t i = 0;
    while (i < escaped.size()) {
        size_t pct = escaped.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(escaped.substr(i));
            break;
        }
        out.append(escaped.substr(i, pct - i));
        std::string_view esc = escaped.substr(pct, 3);
        std::string decoded;
        if (esc.size() == 3 && (esc == "%2F" || esc == "%2f")) {
            out += "%2F";
        } else if (esc.size() == 3 && decodePath(esc, decoded)) {
            out += decoded;
        } else {
            // Not a valid escape: the percent sign is kept as text and the scan goes on right
            // after it, so "%zz" stays "%zz".
            out += '%';
            i = pct + 1;
            continue;
        }
        i = pct + 3;
    }
    return out;
}

}  // namespace

Status Router::handle(std::string_view pattern, Handler handler, RouteOptions opts, Handler admit) {
    if (!handler) return Error("router: no handler for pattern " + std::string(pattern));
    std::string method;
    std::string_view path = pattern;
    if (size_t sp = pattern.find(' '); sp != std::string_view::npos) {
        method.assign(pattern.substr(0, sp));
        path = pattern.substr(sp + 1);
        if (!validMethod(method)) return Error("router: bad method in pattern " + std::string(pattern));
    }
    // Requests are matched by their cleaned path, so a pattern that cleaning would change could
    // never be reached.
    if (path.empty() || path.front() != '/' || cleanRequestPath(path) != path)
        return Error("router: bad path in pattern " + std::string(pattern));
    // methods_ is searched by the whole path only, never by prefix, so a subtree pattern there
    // would match nothing below it.
    if (!method.empty() && path.back() == '/')
        return Error("router: a method-qualified pattern must be exact: " + std::string(pattern));
    Route route{std::string(pattern), std::move(handler), opts, std::move(admit)};
    bool inserted;
    if (!method.empty()) inserted = methods_.emplace(std::string(pattern), std::move(route)).second;
    else if (path.back() == '/') inserted = trees_.emplace(std::string(path), std::move(route)).second;
    else inserted = exact_.emplace(std::string(path), std::move(route)).second;
    if (!inserted) return Error("router: pattern registered twice: " + std::string(pattern));
    return Status::Ok();
}

bool Router::has(std::string_view pattern) const {
    std::string p(pattern);
    return exact_.count(p) || methods_.count(p) || trees_.count(p);
}

size_t Router::size() const { return exact_.size() + methods_.size() + trees_.size(); }

const Router::Route* Router::lookup(std::string_view method, std::string_view path, bool& exact) const {
    exact = false;
    if (!methods_.empty()) {
        auto it = methods_.find(std::string(method) + " " + std::string(path));
        // HEAD falls back to the GET route only when no HEAD pattern of its own exists for the
        // path.
        if (it == methods_.end() && method == "HEAD") it = methods_.find("GET " + std::string(path));
        if (it != methods_.end()) {
            exact = true;
            return &it->second;
        }
    }
    if (auto it = exact_.find(std::string(path)); it != exact_.end()) {
        exact = true;
        return &it->second;
    }
    // Longest subtree: try each prefix that ends in "/", longest first.
    for (size_t end = path.size(); end > 0; --end) {
        // "/a/b/c" tries "/a/b/", then "/a/", then "/".
        if (path[end - 1] != '/') continue;
        if (auto it = trees_.find(path.substr(0, end)); it != trees_.end()) {
            // A hit on a shorter prefix is not exact, which leaves decide() free to prefer a slash
            // redirect.
            exact = end == path.size();
            return &it->second;
        }
    }
    return nullptr;
}

Router::Decision Router::decide(const Request& r) const {
    Decision d;
    // Never empty, so that path.back() below has a character to read.
    const std::string escaped = r.rawPath.empty() ? std::string("/") : r.rawPath;
    const std::string cleaned = cleanRequestPath(escaped);
    const std::string path = matchForm(cleaned);
    auto withQuery = [&](std::string loc) {
        loc = escapePath(loc, false);
        if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
        return loc;
    };

    bool exact = false;
    d.route = lookup(r.method, path, exact);
    // With "/a/" and "/a/b/" registered, "/a/b" first finds "/a/", but inexactly, and is sent to
    // "/a/b/". This test comes before the cleaning one so that "/a//b" gets there in one redirect
    // instead of two.
    if (!exact && path.back() != '/' && trees_.count(path + "/")) {
        d.outcome = Outcome::RedirectSlash;
        d.location = withQuery(cleaned + "/");
        return d;
    }
    // Redirects even when a route was found; d.route may then be set, so callers must go by the
    // outcome.
    if (cleaned != escaped) {
        d.outcome = Outcome::RedirectClean;
        d.location = withQuery(cleaned);
        return d;
    }
    d.outcome = d.route ? Outcome::Serve : Outcome::NotFound;
    return d;
}

void Router::serve(Request& r, ResponseWriter& w) const {
    Decision d = decide(r);
    switch (d.outcome) {
        case Outcome::Serve:
            // On a head check a route without an admit handler writes nothing, which lets the
            // request in.
            if (!r.headOnly) d.route->handler(r, w);
            else if (d.route->admit) d.route->admit(r, w);
            return;
        case Outcome::RedirectSlash:
        case Outcome::RedirectClean:
            redirect(r, w, d.location, 301);
            return;
        case Outcome::NotFound:
            notFound(w);
            return;
    }
}

Handler Router::handler() const {
    return [this](Request& r, ResponseWriter& w) { serve(r, w); };
}

RouteOptions Router::optionsFor(const Request& r) const {
    Decision d = decide(r);
    return d.outcome == Outcome::Serve ? d.route->options : RouteOptions{};
}

}  // namespace qv::http
