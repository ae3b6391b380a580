#include "web/calendar/calendar_routes.hpp"

#include "auth/guards.hpp"
#include "web/dispatchers.hpp"

namespace qv::web {

namespace {

template <class H>
http::Handler bindMethod(const std::shared_ptr<const H>& obj, void (H::*method)(http::Request&, http::ResponseWriter&) const) {
    return [obj, method](http::Request& r, http::ResponseWriter& w) { ((*obj).*method)(r, w); };
}

Registration row(std::string pattern, Guard guard, http::Handler handler) {
    Registration r;
    r.pattern = std::move(pattern);
    r.guard = guard;
    r.use = DelegatedUse::None;  // the calendar acts for the signed-in user
    r.handler = std::move(handler);
    return r;
}

}  // namespace

std::vector<Registration> calendarRoutes(std::shared_ptr<const CalendarHandler> c,
                                         std::shared_ptr<const PublicCalendarAPI> feed) {
    // Every route that changes data is POST only: a GET never changes state.
    auto writes = [&](void (CalendarHandler::*m)(http::Request&, http::ResponseWriter&) const) {
        return auth::requirePost(bindMethod(c, m));
    };
    CalendarTargets t;
    t.EventsAPI = bindMethod(c, &CalendarHandler::EventsAPI);
    t.CreateEvent = writes(&CalendarHandler::CreateEvent);
    t.UpdateEvent = writes(&CalendarHandler::UpdateEvent);
    t.DeleteEvent = writes(&CalendarHandler::DeleteEvent);
    t.CreateCalendar = writes(&CalendarHandler::CreateCalendar);
    t.DeleteCalendar = writes(&CalendarHandler::DeleteCalendar);
    t.CalendarsAPI = bindMethod(c, &CalendarHandler::CalendarsAPI);
    t.ShareCalendar = writes(&CalendarHandler::ShareCalendar);
    t.UnshareCalendar = writes(&CalendarHandler::UnshareCalendar);
    t.CalendarSharesAPI = bindMethod(c, &CalendarHandler::CalendarSharesAPI);
    t.UpdateCalendarSettings = writes(&CalendarHandler::UpdateCalendarSettings);
    t.SharableUsersAPI = bindMethod(c, &CalendarHandler::SharableUsersAPI);
    std::vector<Registration> rows;
    rows.push_back(row("/calendar", Guard::Session, bindMethod(c, &CalendarHandler::Page)));
    rows.push_back(row("/calendar/", Guard::Session, calendarDispatcher(std::move(t))));
    rows.push_back(row("/api/v1/calendar/events", Guard::APIKey, bindMethod(feed, &PublicCalendarAPI::Events)));
    return rows;
}

}  // namespace qv::web
