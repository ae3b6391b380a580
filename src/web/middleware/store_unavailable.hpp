// A request that failed because the store had no free connection within its pool's deadline
// (sql kind "pool_timeout") is answered 503 {"error":"Service temporarily unavailable"}, the
// guards' answer to a store failure, in place of the 5xx its handler wrote: the client may
// retry, nothing is broken. Every handler gets this here, none writes it itself.
#pragma once

#include "http/handler.hpp"

namespace qv::web {

// Outermost layer: the replacement reply carries the outer layers' headers
// (serverErrorHeaders). Successful replies, client errors and streams pass untouched; a 5xx
// is replaced only when a pool gave up on the handler's own thread during the request.
http::Handler storeUnavailable(bool https, http::Handler inner);

}  // namespace qv::web
