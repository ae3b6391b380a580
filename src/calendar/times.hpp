// The calendar's time rules: wall-clock texts read in a zone, the event times a new event gets,
// the bounds of a month and of today. Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::config {
class Zone;
}

namespace qv::calendar {

// A wall-clock text in zone, the first of these forms that matches the whole text:
// "2026-03-05T09:00" (as a date-time field sends it), "2026-03-05" (midnight),
// "2026-03-05 09:00:00". None for an empty text or any other form.
std::optional<Time> ParseWallClock(std::string_view text, const config::Zone& zone);

// A range bound of the events requests: RFC 3339 (offset or Z, fraction allowed), else
// "2026-03-05 09:00:00" in UTC. None for any other text.
std::optional<Time> ParseRangeBound(std::string_view text);

struct Range {
    Time from{}, to{};
};
// The first day of the month at 00:00:00 UTC to its last day at 23:59:59 UTC; a month outside
// 1 to 12 rolls over into the neighbouring years (13 is the next January, 0 the last December).
Range MonthRange(int64_t year, int64_t month);
// MonthRange of the month that holds now in zone.
Range CurrentMonthRange(Time now, const config::Zone& zone);

// Midnight and 23:59:59 of the day that holds now in zone, as instants.
Time StartOfDay(Time now, const config::Zone& zone);
Time EndOfDay(Time now, const config::Zone& zone);

// The stored times of a new or edited event from its form texts. An all-day event without a
// start starts at midnight today in zone; an end left out is the start plus 24 hours (all day)
// or one hour. A timed event without a readable start fails with "Invalid start time". The
// order of start and end is not checked.
struct EventTimes {
    Time start{}, end{};
};
Result<EventTimes> ResolveEventTimes(std::string_view startText, std::string_view endText, bool allDay,
                                     const config::Zone& zone, Time now);

}  // namespace qv::calendar
