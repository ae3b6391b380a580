// The outer layers around the route table, outermost first: the store-saturation answer
// (503 when the store had no free connection in time), security headers, the default
// no-cache header, the cross-origin check. They see every request and every reply,
// including the route table's own redirects and not-found answers.
#pragma once

#include "config/config.hpp"
#include "http/handler.hpp"
#include "http/headers.hpp"

namespace qv::web {

// https: the configured origin begins with "https://" (decided here, once).
http::Handler outerChain(const config::Config& cfg, http::Handler routes);
http::Handler outerChain(bool https, http::Handler routes);

// What the outer layers put on every reply, for the replies the server writes before any
// handler runs (malformed requests, oversized bodies).
http::Headers serverErrorHeaders(bool https);

}  // namespace qv::web
