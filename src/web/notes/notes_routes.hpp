// The notes route family: the page, the notes and folder operations and pasted images, all
// behind the session guard, acting for the signed-in user (no row takes delegation). Routes
// that change data refuse GET and HEAD with 405. Assembly builds the handler object once.
#pragma once

#include <memory>
#include <vector>

#include "web/notes/notes_handlers.hpp"
#include "web/routes.hpp"

namespace qv::web {

std::vector<Registration> notesRoutes(std::shared_ptr<const NotesHandler> h);

}  // namespace qv::web
