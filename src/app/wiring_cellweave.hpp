// The spreadsheet engine's files and its smoke page.
#pragma once

#include "app/services.hpp"

namespace qv::app {

// Fails (and so stops the start) when the executable carries no engine bundle.
RouteFamily cellweaveFamily();

}  // namespace qv::app
