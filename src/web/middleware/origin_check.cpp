/*
 * Turns away state-changing requests from other sites before the wrapped handler runs. Shell
 * requests and other methods skip the check; for the rest, Origin is compared with the addressed
 * host, then Sec-Fetch-Site is judged.
 */
#include "web/middleware/origin_check.hpp"

#include <boost/url/parse.hpp>
#include <optional>

#include "http/reply.hpp"
#include "util/text.hpp"

namespace qv::web {

namespace {

bool isGuardedMethod(std::string_view m) { return m == "PUT" || m == "POST" || m == "PATCH" || m == "DELETE"; }

// The host part (with any port) of an Origin value; nullopt when it does not parse or
// has no host.
std::optional<std::string> originHost(std::string_view origin) {
    auto u = boost::urls::parse_uri_reference(origin);
    // "null" parses as a relative reference without an authority, so it ends here.
    if (!u || !u->has_authority()) return std::nullopt;
    std::string host(u->encoded_host_and_port());
    if (u->encoded_host().empty()) return std::nullopt;
    return host;
}

// An absent header reads as empty and passes; "same-site" and "cross-site" do not.
bool acceptedFetchSite(std::string_view v) {
    return v.empty() || v == "none" || v == "same-origin" || v == "same-origin-ancestors";
}

}  // namespace

std::pair<std::string, std::string> splitHostPort(std::string_view hostport) {
    size_t colon = hostport.rfind(':');
    // Keeps a bare IPv6 address whole: in "[::1]" the last colon is followed by "1]", so there is
    // no port, while "[::1]:8080" splits into "[::1]" and "8080".
    if (colon != std::string_view::npos && hostport.substr(colon + 1).find(']') == std::string_view::npos)
        return {std::string(hostport.substr(0, colon)), std::string(hostport.substr(colon + 1))};
    return {std::string(hostport), std::string()};
}

bool equalHost(std::string_view a, std::string_view b) {
    auto [hostA, portA] = splitHostPort(a);
    auto [hostB, portB] = splitHostPort(b);
    // A missing port takes the other side's 80 or 443: "a" equals "a:443", but "a" differs from
    // "a:8080" and "a:80" from "a:443".
    if (portA.empty() && (portB == "80" || portB == "443")) portA = portB;
    if (portB.empty() && (portA == "80" || portA == "443")) portB = portA;
    return text::equalFoldASCII(hostA, hostB) && text::equalFoldASCII(portA, portB);
}

bool originMatchesHost(std::string_view origin, std::string_view requestHost) {
    auto host = originHost(origin);
    return host && equalHost(*host, requestHost);
}

bool isAppShellRequest(const http::Request& r) {
    if (!r.headers.get(kAppShellHeader).empty()) return true;
    auto origin = r.headers.get("Origin");
    if (origin.empty()) return false;
    auto host = originHost(origin);
    return host && equalHost(*host, kShellOriginHost);
}

http::Handler OriginCheck(http::Handler inner) {
    return [inner = std::move(inner)](http::Request& r, http::ResponseWriter& w) {
        if (!isGuardedMethod(r.method) || isAppShellRequest(r)) return inner(r, w);
        auto origin = r.headers.get("Origin");
        if (!origin.empty() && !originMatchesHost(origin, r.host)) return http::writeError(w, 403, kCrossOriginRefusal);
        if (!acceptedFetchSite(r.headers.get("Sec-Fetch-Site"))) return http::writeError(w, 403, kCrossOriginRefusal);
        inner(r, w);
    };
}

}  // namespace qv::web
