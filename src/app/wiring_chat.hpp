// The chat route family and the chat renderer that the start-up backfills use.
#pragma once

#include "app/services.hpp"

namespace qv::app {

RouteFamily chatFamily();
ChatRendering chatRendering();

}  // namespace qv::app
