/*
 * Sets the headers before the wrapped handler runs, so they are there whatever it writes, and it
 * may still replace one.
 */
#include "web/middleware/security_headers.hpp"

namespace qv::web {

void setSecurityHeaders(http::Headers& h, bool https) {
    h.set("Content-Security-Policy", kContentSecurityPolicy);
    h.set("X-Frame-Options", "DENY");
    // The age is in seconds, 365 days; browsers then insist on https for subdomains too.
    if (https) h.set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    h.set("Referrer-Policy", "strict-origin-when-cross-origin");
    h.set("X-Content-Type-Options", "nosniff");
}

http::Handler securityHeaders(bool https, http::Handler inner) {
    return [https, inner = std::move(inner)](http::Request& r, http::ResponseWriter& w) {
        setSecurityHeaders(w.header(), https);
        inner(r, w);
    };
}

}  // namespace qv::web
