// The guard of a setting a fresh install needs before anyone can sign in (the desktop's mail
// servers): every user's password goes to the servers it names, so it is taken only on this
// computer (a Host header naming a loopback address, which a page on a rebinding DNS name cannot
// send), while no account exists from anyone there, and once one does only through the session
// guard (the route's administrator rule inside it). Built once at assembly, immutable afterwards.
#pragma once

#include <memory>
#include <string_view>

#include "http/handler.hpp"

namespace qv::store {
class Handle;
}

namespace qv::auth {

// "localhost", 127.0.0.0/8 and ::1, with or without a port; anything else is not.
bool IsLoopbackHost(std::string_view host);

// Refusals: 403 {"error":"This setting can only be changed on this computer"} for another host;
// 503 (rejectUnavailable) when the store cannot say whether an account exists. Then
// `beforeAnyAccount` while there is none, else `signedIn` (the session guard around the route).
http::Handler FirstRunGuard(std::shared_ptr<store::Handle> store, http::Handler beforeAnyAccount,
                            http::Handler signedIn);

}  // namespace qv::auth
