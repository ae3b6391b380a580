// The routes of the platform itself and those of applications not built into this server yet.
#pragma once

#include <vector>

#include "http/handler.hpp"
#include "web/routes.hpp"

namespace qv::web {

// /api/events behind the session guard (delegated use none), served by the event stream.
std::vector<Registration> eventRoutes(http::Handler stream);

// The guarded routes of the applications still to come (phone push, contacts, invitations,
// notes, chat and its bots): each behind its guards, then 404.
// An application that lands moves its rows from here into its own family.
std::vector<Registration> plannedRoutes();

}  // namespace qv::web
