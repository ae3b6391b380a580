// What every long-lived stream of the server re-checks at its keep-alive.
#pragma once

#include "app/env.hpp"
#include "events/event_stream.hpp"
#include "http/handler.hpp"

namespace qv::app {

// The opening request's session must still stand (not revoked, same password epoch, account
// still there); a store failure ends the stream too (an Error).
events::SessionCheck streamSessionCheck(const Env& env, const http::Request& r);

}  // namespace qv::app
