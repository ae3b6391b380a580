// Who may change the desktop mail-server settings. The route sits outside the session guard
// (the sign-in page reads and, on a fresh install, writes it), yet every user's password goes
// to the servers it names: a save is taken only while no account exists or from a signed-in
// administrator, and only when the Host header names a loopback address, so that a page on a
// rebinding DNS name cannot reach it.
#pragma once

#include <string_view>

#include "app/env.hpp"
#include "http/handler.hpp"

namespace qv::app {

// "localhost", 127.0.0.0/8 and ::1, with or without a port; anything else is not.
bool IsLoopbackHost(std::string_view host);

// `save` behind the two checks. Refusals: 403 {"error":"Mail-server settings can only be
// changed on this computer"} for another host, 403 {"error":"Admin access required"} once an
// account exists and the caller is not a signed-in administrator, 503 {"error":"Store
// unavailable"} when the store cannot say.
http::Handler gateMailServerSave(const Env& env, http::Handler save);

}  // namespace qv::app
