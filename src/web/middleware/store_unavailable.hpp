// A request that failed because the store had no free connection within its pool's deadline
// (sql kind "pool_timeout") is answered 503 {"error":"Service temporarily unavailable"}, the
// guards' answer to a store failure, in place of the 5xx its handler wrote: the client may
// retry, nothing is broken. Every handler gets this here, none writes it itself.
//
// A request whose write the store refused because a live switch is moving it (the pool closed
// to writes) is answered 503 {"error":"The database is being switched — try again in a
// moment"} with Retry-After, whatever its handler wrote: nothing of it is acknowledged that the
// new database might lack. A GET or HEAD that answered below 500 keeps its reply (its refused
// write was a side one; reads go on).
#pragma once

#include <string_view>

#include "http/handler.hpp"

namespace qv::web {

inline constexpr std::string_view kSwitchingText = "The database is being switched — try again in a moment";
inline constexpr int kSwitchRetryAfterSeconds = 5;

// Outermost layer: the replacement reply carries the outer layers' headers
// (serverErrorHeaders). Successful replies, client errors and streams pass untouched, but for
// the refused writes above; a 5xx is replaced only when a pool gave up on the handler's own
// thread during the request.
http::Handler storeUnavailable(bool https, http::Handler inner);

}  // namespace qv::web
