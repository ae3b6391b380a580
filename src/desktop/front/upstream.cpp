// The proxies' exchange with their server over HTTP(S) through net/'s blocking exchange (its
// connections kept and reused): the in-process server or local core on loopback, or a hosted
// instance.
#include <strings.h>

#include <chrono>
#include <limits>

#include "desktop/front/front.hpp"
#include "desktop/localcore/localcore.hpp"
#include "net/exchange.hpp"

namespace qv::desktop::front {

namespace {

// Picks the request headers that must stay behind. Host and Content-Length describe the old
// connection and body; the new exchange has its own URL and body, which copied values could
// contradict.
bool dropped(std::string_view name) {
    static constexpr std::string_view kDrop[] = {
        "Host",    "Connection", "Keep-Alive",     "Proxy-Connection",   "TE", "Transfer-Encoding", "Upgrade",
        "Trailer", "Expect",     "Content-Length", "Proxy-Authorization"};
    // Sizes are compared first because strncasecmp looks at d.size() bytes alone: without the
    // check "TE" would also match "Text-Size".
    for (auto d : kDrop)
        if (name.size() == d.size() && strncasecmp(name.data(), d.data(), d.size()) == 0) return true;
    return false;
}

}  // namespace

Upstream loopbackUpstream(int port, std::string coreToken) {
    return httpUpstream("http://127.0.0.1:" + std::to_string(port), std::move(coreToken));
}

Upstream httpUpstream(std::string base, std::string coreToken, UpstreamOptions opts) {
    std::string baseQuery;
    if (const size_t q = base.find('?'); q != std::string::npos) {
        baseQuery = base.substr(q + 1);
        base.resize(q);
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Settings are captured by value and each call builds its own Exchange, so calls on several
    // threads change nothing in common here.
    return [base, baseQuery, token = std::move(coreToken), opts](const http::Request& r) -> Result<UpstreamResponse> {
        net::Exchange ex;
        ex.method = r.method;
        ex.url = base + (r.rawPath.empty() ? std::string("/") : r.rawPath);
        // A base ending in "/app/?k=1" was split into a path ending in "/app" and the query "k=1",
        // so a request for /mail?x=2 ends in "/app/mail?k=1&x=2". When one query is empty, joining
        // it adds nothing and no "&" is needed.
        if (!baseQuery.empty() && !r.rawQuery.empty()) ex.url += "?" + baseQuery + "&" + r.rawQuery;
        else if (!baseQuery.empty() || !r.rawQuery.empty()) ex.url += "?" + baseQuery + r.rawQuery;
        if (!token.empty()) ex.headers.push_back(std::string(localcore::kTokenHeader) + ": " + token);
        for (const auto& f : r.headers.fields()) {
            // The request's own token header is skipped even when no token is configured, so a
            // value set by the web view is not forwarded.
            if (dropped(f.name) || strcasecmp(f.name.c_str(), localcore::kTokenHeader.data()) == 0) continue;
            // "Name;" is the form a libcurl header list takes for a header with an empty value;
            // "Name:" would leave the header out.
            ex.headers.push_back(f.name + (f.value.empty() ? ";" : ": " + f.value));
        }
        std::string body;
        if (r.body && r.body->size() > 0) {
            auto all = r.body->readAll(r.body->size());
            if (!all) return all.error().wrap("upstream body");
            body = std::move(*all);
        }
        ex.body = body;
        ex.replyCap = std::numeric_limits<size_t>::max();
        ex.connectTimeout = std::chrono::seconds(5);
        ex.timeout = std::chrono::seconds(300);
        // loopbackUpstream passes no options, so its page loads have a first-byte limit of 0.
        if (r.method == "GET" && (isPageNavigation(r) || r.headers.get("HX-Request") == "true"))
            ex.firstByteTimeout = opts.pageFirstByte;
        ex.direct = true;
        auto reply = net::perform(ex);
        if (!reply) return reply.error().wrap("upstream");
        UpstreamResponse resp;
        resp.status = reply->status;
        for (auto& [name, value] : reply->headers) resp.headers.add(name, value);
        resp.body = std::move(reply->body);
        return resp;
    };
}

}  // namespace qv::desktop::front
