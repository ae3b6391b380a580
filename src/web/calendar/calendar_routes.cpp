#include "web/calendar/calendar_routes.hpp"

#include "auth/guards.hpp"
#include "http/reply.hpp"

namespace qv::web {

std::vector<Registration> calendarRoutes(std::shared_ptr<const CalendarHandler> c,
                                         std::shared_ptr<const PublicCalendarAPI> feed) {
    using H = CalendarHandler;
    using Method = Result<Reply> (H::*)(http::Request&) const;
    // The page and the reads act for a delegator with the delegation's read right; they take
    // any method.
    auto read = [&](std::string pattern, Method m) {
        return Registration{std::move(pattern), Guard::Session, DelegatedUse::Read, false, false, bindMethod(c, m)};
    };
    // A change is POST only (405 {"error":"Method not allowed"}, Allow: POST), then needs the
    // delegation's edit right as well.
    auto write = [&](std::string pattern, Method m) {
        http::Handler h;
        if (c) h = auth::requireDelegatedRight(bindMethod(c, m).handler(), auth::DelegatedUse::Edit);
        return Registration{std::move(pattern), Guard::SessionPostOnly, DelegatedUse::Read, true, false, std::move(h)};
    };
    std::vector<Registration> rows;
    rows.push_back(read("/calendar", &H::Page));
    rows.push_back(read("/calendar/events", &H::EventsAPI));
    rows.push_back(write("/calendar/create-event", &H::CreateEvent));
    rows.push_back(write("/calendar/update-event", &H::UpdateEvent));
    rows.push_back(write("/calendar/delete-event", &H::DeleteEvent));
    rows.push_back(write("/calendar/create", &H::CreateCalendar));
    rows.push_back(write("/calendar/delete", &H::DeleteCalendar));
    rows.push_back(read("/calendar/list", &H::CalendarsAPI));
    rows.push_back(write("/calendar/share", &H::ShareCalendar));
    rows.push_back(write("/calendar/unshare", &H::UnshareCalendar));
    rows.push_back(read("/calendar/shares", &H::CalendarSharesAPI));
    rows.push_back(write("/calendar/update-settings", &H::UpdateCalendarSettings));
    rows.push_back(read("/calendar/sharable-users", &H::SharableUsersAPI));
    // Any other path below /calendar/ is not found, behind the session guard as the rest.
    rows.push_back({"/calendar/", Guard::Session, DelegatedUse::Read, false, false,
                    [](http::Request&, http::ResponseWriter& w) { http::notFound(w); }});
    rows.push_back({"/api/v1/calendar/events", Guard::APIKey, DelegatedUse::None, false, false,
                    bindMethod(feed, &PublicCalendarAPI::Events)});
    return rows;
}

}  // namespace qv::web
