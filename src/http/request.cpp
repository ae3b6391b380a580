/*
 * Splits an origin-form target into its raw and decoded parts, and reads the query and cookies out
 * of the request on demand: the parsed query is kept, while cookies are parsed again on each call.
 */
#include "http/request.hpp"

namespace qv::http {

const QueryValues& Request::query() const {
    if (!query_) query_ = parseQuery(rawQuery);
    return *query_;
}

std::vector<Cookie> Request::cookies() const { return parseCookieHeader(headers.values("Cookie")); }

std::optional<std::string> Request::cookie(std::string_view name) const {
    for (auto& c : cookies())
        if (c.name == name) return std::move(c.value);
    return std::nullopt;
}

Request Request::make(std::string method, std::string_view target, std::string host) {
    Request r;
    r.method = std::move(method);
    r.setTarget(target);
    r.host = host;
    r.headers.set("Host", host);
    return r;
}

bool Request::setTarget(std::string_view t) {
    if (t.empty() || t.front() != '/') return false;
    size_t q = t.find('?');
    std::string_view p = t.substr(0, q);
    std::string decoded;
    // Decoding comes before the first assignment, so a refused target leaves the request as it
    // was.
    if (!decodePath(p, decoded)) return false;
    target.assign(t);
    rawPath.assign(p);
    path = std::move(decoded);
    rawQuery = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
    // A fragment is never sent, but drop one if a client does.
    if (auto hash = rawQuery.find('#'); hash != std::string::npos) rawQuery.resize(hash);
    // The kept query belongs to the old target; the next query() parses the new one.
    query_.reset();
    return true;
}

}  // namespace qv::http
