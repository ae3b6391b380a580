// Calendar events as one viewer sees them, their writes, and the badge's count of today's
// remaining events. One visibility rule serves the list and the count: an event is visible when
// its calendar is the viewer's own or shared with the viewer for reading, and the viewer has not
// disabled that calendar.
//
// Plain functions on the caller's pool and thread, single statements, no locks and no
// transactions. Times are bound as time values, so SQLite's text comparison and MariaDB's
// timestamp comparison agree. Store errors come back unchanged; a lookup by id of a missing
// row is sql::kNoRows; writes to a calendar that does not exist fail on the foreign key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

struct CalendarEvent {
    int64_t ID = 0;
    int64_t CalendarID = 0;
    std::string Title;
    std::string Description;  // empty when absent
    std::string Location;     // empty when absent
    Time StartAt{};
    Time EndAt{};
    bool IsAllDay = false;
    std::string RecurrenceRule;  // empty when absent
    std::string CreatedBy;
    std::string CalendarName;
    std::string CalendarColor;  // the viewer's override when set, else the calendar's colour
    std::string Status;         // kEventCancelled once its organizer cancelled it; else empty
};

// The status of a mirrored invitation's event whose organizer cancelled the meeting.
inline constexpr std::string_view kEventCancelled = "cancelled";

// The widest title and location the columns hold, in characters (callers refuse longer ones).
inline constexpr size_t kEventTitleChars = 512;
inline constexpr size_t kEventLocationChars = 512;

// What an event is made of when written.
struct EventFields {
    int64_t CalendarID = 0;
    std::string Title, Description, Location;
    bool IsAllDay = false;
    Time StartAt{}, EndAt{};
};

// The visible events lying wholly inside [from, to] (both ends included), by start, ties by id.
Result<std::vector<CalendarEvent>> GetCalendarEvents(sql::Pool& db, std::string_view viewer, Time from, Time to);
// A new event created by creator; its id.
Result<int64_t> CreateCalendarEvent(sql::Pool& db, const EventFields& e, std::string_view creator);
// Rewrites the event's calendar, texts, flag and times; a missing id is success.
Status UpdateCalendarEvent(sql::Pool& db, int64_t id, const EventFields& e);
// A missing id is success.
Status DeleteCalendarEvent(sql::Pool& db, int64_t id);
Result<int64_t> GetCalendarIDForEvent(sql::Pool& db, int64_t id);

// Visible events that overlap the rest of today (cancelled ones left out): starting at or before dayEnd (23:59:59 of
// today in the display zone, worked out by the caller) and ending at or after now.
Result<int64_t> CountTodaysUpcomingEvents(sql::Pool& db, std::string_view viewer, Time now, Time dayEnd);

}  // namespace qv::store
