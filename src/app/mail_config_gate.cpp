/*
 * Wraps a save handler in checks made on each request. The Host header is tested first, without
 * touching the store; then the store is asked whether an account exists, and only if one does is
 * the caller's session resolved. Each refusal writes its reply and returns, so `save` runs only
 * once the checks have passed.
 */
#include "app/mail_config_gate.hpp"

#include <arpa/inet.h>

#include <string>

#include "auth/guards.hpp"
#include "auth/tokens.hpp"
#include "config/config.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "store/accounts.hpp"
#include "store/handle.hpp"
#include "util/text.hpp"

namespace qv::app {

namespace {

// The host part of a Host header: "[::1]:80" -> "::1", "127.0.0.1:80" -> "127.0.0.1".
std::string_view hostPart(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        const size_t end = host.find(']');
        if (end == std::string_view::npos) return {};
        const std::string_view rest = host.substr(end + 1);
        // Only a port may follow the bracket: "[::1]x" yields an empty name, which IsLoopbackHost
        // refuses.
        if (!rest.empty() && rest.front() != ':') return {};
        return host.substr(1, end - 1);
    }
    const size_t colon = host.find(':');
    // A single colon starts a port; two or more mean a bare IPv6 address, so "::1" stays whole.
    if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos)
        return host.substr(0, colon);
    return host;
}

// Unknown means the store could not answer; it is kept apart from Other so that the reply is 503,
// not 403.
enum class Caller { Admin, Other, Unknown };

Caller callerOf(const Env& env, const http::Request& r, sql::Pool& db) {
    auto token = r.cookie("authToken");
    if (!token) return Caller::Other;
    // A revoked session or one from before a password change counts as none.
    switch (auth::CheckSession(db, *token, *env.cfg, *env.clock)) {
        case auth::SessionCheck::Valid:
            break;
        case auth::SessionCheck::Invalid:
            return Caller::Other;
        case auth::SessionCheck::Unavailable:
            return Caller::Unknown;
    }
    auto claims = auth::VerifyToken(*token, *env.cfg, *env.clock);
    if (!claims || claims->Email.empty()) return Caller::Other;
    auto user = store::GetUser(db, claims->Email);
    if (!user) return Caller::Unknown;
    // The administrator flag comes from the user's store row, not from the token's claims; a
    // missing row counts as Other.
    return *user && (*user)->IsAdmin ? Caller::Admin : Caller::Other;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
    const std::string name(hostPart(host));
    if (name.empty()) return false;
    if (text::equalFoldASCII(name, "localhost")) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

http::Handler gateMailServerSave(const Env& env, http::Handler save) {
    return [env, save = std::move(save)](http::Request& r, http::ResponseWriter& w) {
        const std::string host = r.headers.has("Host") ? std::string(r.headers.get("Host")) : r.host;
        if (!IsLoopbackHost(host))
            return http::writeError(w, 403, R"({"error":"Mail-server settings can only be changed on this computer"})");
        // Holding the pointer keeps this pool alive for both lookups, even if the handle is
        // switched meanwhile.
        const std::shared_ptr<sql::Pool> db = env.store->pool();
        auto any = store::AnyAccountExists(*db);
        if (!any) return http::writeError(w, 503, R"({"error":"Store unavailable"})");
        if (*any) {
            switch (callerOf(env, r, *db)) {
                case Caller::Admin:
                    break;
                case Caller::Other:
                    return http::writeError(w, 403, R"({"error":"Admin access required"})");
                case Caller::Unknown:
                    return http::writeError(w, 503, R"({"error":"Store unavailable"})");
            }
        }
        save(r, w);
    };
}

}  // namespace qv::app
