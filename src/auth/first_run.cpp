/*
 * Chooses, request by request, which of two handlers may serve a setting. The Host must name this
 * computer before the store is asked whether an account exists, and the answer picks the handler.
 * Since nothing is remembered between requests, the first account created switches the route over
 * without a restart.
 */
#include "auth/first_run.hpp"

#include <arpa/inet.h>

#include <string>

#include "auth/guards.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "store/accounts.hpp"
#include "store/handle.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::auth {

namespace {

// The host part of a Host header: "[::1]:80" -> "::1", "127.0.0.1:80" -> "127.0.0.1".
std::string_view hostPart(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        const size_t end = host.find(']');
        if (end == std::string_view::npos) return {};
        const std::string_view rest = host.substr(end + 1);
        // Only a port may follow the bracket: "[::1]x" gives an empty name, which IsLoopbackHost
        // refuses.
        if (!rest.empty() && rest.front() != ':') return {};
        return host.substr(1, end - 1);
    }
    const size_t colon = host.find(':');
    // Exactly one colon marks a port. A bare "::1" has more, so it is kept whole.
    if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos)
        return host.substr(0, colon);
    return host;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
    // Copied because inet_pton needs a terminated string.
    const std::string name(hostPart(host));
    if (name.empty()) return false;
    if (text::equalFoldASCII(name, "localhost")) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

http::Handler FirstRunGuard(std::shared_ptr<store::Handle> store, http::Handler beforeAnyAccount,
                            http::Handler signedIn) {
    return [store = std::move(store), first = std::move(beforeAnyAccount), later = std::move(signedIn)](
               http::Request& r, http::ResponseWriter& w) {
        const std::string host = r.headers.has("Host") ? std::string(r.headers.get("Host")) : r.host;
        if (!IsLoopbackHost(host))
            return http::writeError(w, 403, R"({"error":"This setting can only be changed on this computer"})");
        auto any = store::AnyAccountExists(*store->pool());
        if (!any) {
            log::printf("[auth] first-run check failed: {}", any.error().message);
            return rejectUnavailable(w);
        }
        (*any ? later : first)(r, w);
    };
}

}  // namespace qv::auth
