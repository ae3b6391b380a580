// CalendarHandler: the calendar page and the JSON operations its script calls (events in a
// range, event and calendar writes, sharing, the viewer's display settings, share candidates).
// Every operation acts for the signed-in user (the calendar routes take no delegation).
//
// Changes to events are announced as "calendar_event_changed" to the calendar's owner and
// sharees, on the task group after the store change and before the reply; a failing
// announcement only logs. Error replies are {"error":…} (Reply::jsonError).
// Stateless after construction; any number of requests run at once.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "http/handler.hpp"
#include "util/result.hpp"
#include "util/time.hpp"
#include "web/reply.hpp"
#include "web/shell.hpp"

namespace qv::config {
class Zone;
}
namespace qv::sql {
class Pool;
}
namespace qv::store {
class Handle;
}
namespace qv::util {
class TaskGroup;
}

namespace qv::web {

using CalendarBroadcast =
    std::function<void(std::string_view email, std::string_view type, const nlohmann::json& data)>;

// Sends "calendar_event_changed" {calendar_id, action} to the calendar's owner, then to every
// other sharee, and logs it. Failures only log.
void broadcastCalendarEventChange(sql::Pool& db, const CalendarBroadcast& send, int64_t calendarID,
                                  std::string_view action);

struct CalendarDeps {
    std::shared_ptr<store::Handle> store;         // never null
    std::shared_ptr<const ShellTemplates> shell;  // never null
    ShellDeps shellDeps;
    CalendarBroadcast broadcast;  // one live event to one account; empty: nothing is announced
    // Where announcements run; null, full or stopping: on the request's thread.
    std::shared_ptr<util::TaskGroup> tasks;
    const config::Zone* displayZone = nullptr;  // wall-clock texts and "today"; never null
    const config::Zone* localZone = nullptr;    // "this month" of the page and events; never null
    std::shared_ptr<const Clock> clock;         // never null
};

class CalendarHandler {
public:
    explicit CalendarHandler(CalendarDeps deps);

    Result<Reply> Page(http::Request& r) const;                    // /calendar
    Result<Reply> EventsAPI(http::Request& r) const;               // /calendar/events
    Result<Reply> CreateEvent(http::Request& r) const;             // POST /calendar/create-event
    Result<Reply> UpdateEvent(http::Request& r) const;             // POST /calendar/update-event
    Result<Reply> DeleteEvent(http::Request& r) const;             // POST /calendar/delete-event?id=
    Result<Reply> CreateCalendar(http::Request& r) const;          // POST /calendar/create
    Result<Reply> DeleteCalendar(http::Request& r) const;          // POST /calendar/delete?id=
    Result<Reply> CalendarsAPI(http::Request& r) const;            // /calendar/list
    Result<Reply> ShareCalendar(http::Request& r) const;           // POST /calendar/share
    Result<Reply> UnshareCalendar(http::Request& r) const;         // POST /calendar/unshare
    Result<Reply> CalendarSharesAPI(http::Request& r) const;       // /calendar/shares?id=
    Result<Reply> UpdateCalendarSettings(http::Request& r) const;  // POST /calendar/update-settings
    Result<Reply> SharableUsersAPI(http::Request& r) const;        // /calendar/sharable-users

private:
    std::shared_ptr<sql::Pool> db() const;
    Time now() const;
    void announce(int64_t calendarID, std::string action) const;
    // The event form shared by create-event and update-event, checked, then the change.
    Result<Reply> writeEvent(http::Request& r, bool update) const;

    CalendarDeps deps_;
};

}  // namespace qv::web
