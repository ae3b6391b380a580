// The files route family: the page, the viewer, the JSON API, the sheet preview and the edit
// leases, all behind the session guard, acting for the signed-in user (no row takes delegation).
// Routes that change data refuse GET and HEAD with 405. Assembly builds the handler object once.
#pragma once

#include <memory>
#include <vector>

#include "web/files/files_handlers.hpp"
#include "web/routes.hpp"

namespace qv::web {

std::vector<Registration> filesRoutes(std::shared_ptr<const FilesHandler> h);

}  // namespace qv::web
