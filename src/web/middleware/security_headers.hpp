// The browser security headers every reply carries (the outermost layer of the chain).
#pragma once

#include <string_view>

#include "http/handler.hpp"

namespace qv::web {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https: http:; connect-src 'self'; font-src 'self' data:; object-src 'none'; "
    "base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

// Sets, in this order and replacing earlier values: Content-Security-Policy,
// X-Frame-Options, Strict-Transport-Security (only when https), Referrer-Policy,
// X-Content-Type-Options.
void setSecurityHeaders(http::Headers& h, bool https);

// https: decided once when the chain is built (the configured origin is https).
http::Handler securityHeaders(bool https, http::Handler inner);

}  // namespace qv::web
