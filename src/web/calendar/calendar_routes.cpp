#include "web/calendar/calendar_routes.hpp"

#include "auth/guards.hpp"
#include "web/dispatchers.hpp"

namespace qv::web {

namespace {

Registration row(std::string pattern, Guard guard, DelegatedUse use, RouteHandler handler) {
    return Registration{std::move(pattern), guard, use, false, false, std::move(handler)};
}

}  // namespace

std::vector<Registration> calendarRoutes(std::shared_ptr<const CalendarHandler> c,
                                         std::shared_ptr<const PublicCalendarAPI> feed) {
    // Every route that changes data is POST only: a GET never changes state. The pages and
    // reads act for a delegator with the delegation's read right (the rows' use); a change
    // needs its edit right as well.
    auto writes = [&](void (CalendarHandler::*m)(http::Request&, http::ResponseWriter&) const) {
        return auth::requirePost(auth::requireDelegatedRight(bindMethod(c, m).handler(), auth::DelegatedUse::Edit));
    };
    CalendarTargets t;
    t.EventsAPI = bindMethod(c, &CalendarHandler::EventsAPI).handler();
    t.CreateEvent = writes(&CalendarHandler::CreateEvent);
    t.UpdateEvent = writes(&CalendarHandler::UpdateEvent);
    t.DeleteEvent = writes(&CalendarHandler::DeleteEvent);
    t.CreateCalendar = writes(&CalendarHandler::CreateCalendar);
    t.DeleteCalendar = writes(&CalendarHandler::DeleteCalendar);
    t.CalendarsAPI = bindMethod(c, &CalendarHandler::CalendarsAPI).handler();
    t.ShareCalendar = writes(&CalendarHandler::ShareCalendar);
    t.UnshareCalendar = writes(&CalendarHandler::UnshareCalendar);
    t.CalendarSharesAPI = bindMethod(c, &CalendarHandler::CalendarSharesAPI).handler();
    t.UpdateCalendarSettings = writes(&CalendarHandler::UpdateCalendarSettings);
    t.SharableUsersAPI = bindMethod(c, &CalendarHandler::SharableUsersAPI).handler();
    std::vector<Registration> rows;
    rows.push_back(row("/calendar", Guard::Session, DelegatedUse::Read, bindMethod(c, &CalendarHandler::Page)));
    rows.push_back(row("/calendar/", Guard::Session, DelegatedUse::Read, calendarDispatcher(std::move(t))));
    rows.push_back(row("/api/v1/calendar/events", Guard::APIKey, DelegatedUse::None,
                       bindMethod(feed, &PublicCalendarAPI::Events)));
    return rows;
}

}  // namespace qv::web
