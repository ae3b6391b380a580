#include "web/calendar/feed_handlers.hpp"

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "config/zone.hpp"
#include "http/request.hpp"
#include "store/handle.hpp"
#include "util/log.hpp"
#include "util/require.hpp"
#include "web/calendar/calendar_json.hpp"
#include "web/calendar/event_range.hpp"
#include "web/reply.hpp"

namespace qv::web {

PublicCalendarAPI::PublicCalendarAPI(std::shared_ptr<store::Handle> store, std::shared_ptr<const Clock> clock,
                                     const config::Zone* localZone)
    : store_(std::move(store)),
      clock_(util::required(std::move(clock), "the calendar feed's clock")),
      localZone_(util::required(localZone, "the calendar feed's local zone")) {}

Result<Reply> PublicCalendarAPI::Events(http::Request& r) const {
    using nlohmann::ordered_json;
    const std::string email = auth::GetEmail(r);
    const Time now = clock_->now();
    auto range = eventRange(r, now, *localZone_);
    if (!range) return Reply::jsonError(400, "Invalid start or end");
    const std::shared_ptr<sql::Pool> pool = store_->pool();
    auto events = store::GetCalendarEvents(*pool, email, range->from, range->to);
    if (!events) {
        log::printf("[calendar] public API GetCalendarEvents failed for {}: {}", email, events.error().message);
        return Reply::json(500, ordered_json{{"error", kServerFailureText}, {"events", ordered_json::array()}});
    }
    ordered_json calendars = ordered_json::array();
    if (auto c = store::GetCalendars(*pool, email)) calendars = listOrNull(*c);
    else log::printf("[calendar] public API GetCalendars failed for {}: {}", email, c.error().message);
    return eventsReply(calendars, *events, CalendarsMember::Last);
}

}  // namespace qv::web
