/*
 * Nests the outer layers around the routes and builds the same headers for replies that bypass
 * them.
 */
#include "web/middleware/chain.hpp"

#include "web/middleware/no_cache.hpp"
#include "web/middleware/origin_check.hpp"
#include "web/middleware/security_headers.hpp"
#include "web/middleware/store_unavailable.hpp"

namespace qv::web {

http::Handler outerChain(bool https, http::Handler routes) {
    return storeUnavailable(https, securityHeaders(https, noCacheHTML(OriginCheck(std::move(routes)))));
}

http::Handler outerChain(const config::Config& cfg, http::Handler routes) {
    return outerChain(cfg.SecureCookies(), std::move(routes));
}

// Shares the setter and the constant with the layers, so a header changed there changes here too.
http::Headers serverErrorHeaders(bool https) {
    http::Headers h;
    setSecurityHeaders(h, https);
    h.set("Cache-Control", kNoCache);
    return h;
}

}  // namespace qv::web
