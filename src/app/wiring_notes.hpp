// The notes area's routes, and the guide-note seed the connect step runs.
#pragma once

#include "app/services.hpp"

namespace qv::app {

RouteFamily notesFamily();

// Makes every store opening of this process seed the shared guide note.
void installGuideNoteSeed();

}  // namespace qv::app
