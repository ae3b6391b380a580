// The calendar route family: the page, the /calendar/... operations (behind the session guard,
// acting for the signed-in user) and the API-key feed. All of the family's registration is
// here; assembly builds the two handler objects once and adds these rows.
#pragma once

#include <memory>
#include <vector>

#include "web/calendar/calendar_handlers.hpp"
#include "web/calendar/feed_handlers.hpp"
#include "web/routes.hpp"

namespace qv::web {

// /calendar, its twelve sub-paths (a row each; the writing ones POST only with 405
// {"error":"Method not allowed"} and Allow: POST), /calendar/ for any other path below (404)
// and /api/v1/calendar/events. A row whose handler object is missing has no handler, which
// registration refuses.
std::vector<Registration> calendarRoutes(std::shared_ptr<const CalendarHandler> calendar,
                                         std::shared_ptr<const PublicCalendarAPI> feed);

}  // namespace qv::web
