// The calendar area's routes: the page, its operations and the API-key feed.
#pragma once

#include "app/services.hpp"

namespace qv::app {

RouteFamily calendarFamily();

}  // namespace qv::app
