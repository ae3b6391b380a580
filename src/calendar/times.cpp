/*
 * Turns wall-clock texts into instants and works out the bounds of days and months. A text is
 * first read as if its digits were UTC fields, and a zone is applied afterwards with fromLocal, so
 * one Time type carries both local readings and real instants. Day bounds go the other way round
 * first: to local, cut or extend there, then back. Swapping those steps would give the bounds of a
 * UTC day.
 */
#include "calendar/times.hpp"

#include <date/date.h>

#include <algorithm>

#include "config/zone.hpp"
#include "util/text.hpp"

namespace qv::calendar {

namespace {

using namespace std::chrono;

// "YYYY-MM-DD" at the start of s, as a valid date.
std::optional<date::year_month_day> datePart(std::string_view s) {
    // The separators are indexed without a size check here, so s needs at least ten characters;
    // wallClock tests that before it calls.
    auto y = text::fixedDigits(s, 0, 4), m = text::fixedDigits(s, 5, 2), d = text::fixedDigits(s, 8, 2);
    if (!y || !m || !d || s[4] != '-' || s[7] != '-') return std::nullopt;
    date::year_month_day ymd{date::year{*y}, date::month(static_cast<unsigned>(*m)),
                             date::day(static_cast<unsigned>(*d))};
    // Digits alone do not make a date: "2026-02-30" gets this far and is turned away here.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

// The wall-clock reading as the Time whose UTC fields are that reading.
std::optional<Time> wallClock(std::string_view s) {
    auto ymd = s.size() >= 10 ? datePart(s) : std::nullopt;
    if (!ymd) return std::nullopt;
    const Time midnight{date::sys_days(*ymd).time_since_epoch()};
    if (s.size() == 10) return midnight;
    int h = 0, mi = 0, sec = 0;
    if (s.size() == 16 && s[10] == 'T' && s[13] == ':') {
        auto hh = text::fixedDigits(s, 11, 2), mm = text::fixedDigits(s, 14, 2);
        if (!hh || !mm) return std::nullopt;
        h = *hh, mi = *mm;
    } else if (s.size() == 19 && s[10] == ' ' && s[13] == ':' && s[16] == ':') {
        auto hh = text::fixedDigits(s, 11, 2), mm = text::fixedDigits(s, 14, 2), ss = text::fixedDigits(s, 17, 2);
        if (!hh || !mm || !ss) return std::nullopt;
        h = *hh, mi = *mm, sec = *ss;
    } else {
        return std::nullopt;
    }
    // Hour 24 and a leap second's 60 count as unreadable rather than rolling into the next day or
    // minute.
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    return midnight + hours(h) + minutes(mi) + seconds(sec);
}

Time midnightOf(Time wall) { return floor<date::days>(wall); }

}  // namespace

std::optional<Time> ParseWallClock(std::string_view text, const config::Zone& zone) {
    auto wall = wallClock(text);
    if (!wall) return std::nullopt;
    return zone.fromLocal(*wall);
}

std::optional<Time> ParseRangeBound(std::string_view text) {
    if (auto t = parseRFC3339(text)) return *t;
    // wallClock also takes the bare date and the "T" form without seconds, so length and the space
    // are checked here to keep both out.
    if (text.size() != 19 || text[10] != ' ') return std::nullopt;
    return wallClock(text);  // read as UTC
}

Range MonthRange(int64_t year, int64_t month) {
    // Month 13 is January of the next year, month 0 December of the one before. Years are kept
    // to the calendar's range first, so no number overflows.
    year = std::clamp<int64_t>(year, -30000, 30000);
    month = std::clamp<int64_t>(month, -120000, 120000);
    // Counting months from January of year 0 makes the roll-over plain arithmetic: year 2026,
    // month 13 gives 24324, hence y 2027 and m 1.
    const int64_t zeroBased = year * 12 + (month - 1);
    // Integer division truncates towards zero, so negative counts are rounded down by hand: year
    // 0, month 0 gives -1, hence y -1 and m 12.
    const int64_t y = zeroBased >= 0 ? zeroBased / 12 : -((-zeroBased + 11) / 12);
    const int64_t m = zeroBased - y * 12 + 1;
    const date::year_month first{date::year{static_cast<int>(y)}, date::month{static_cast<unsigned>(m)}};
    const date::sys_days from{first / date::day{1}};
    const date::sys_days last{first / date::last};
    return Range{Time{from.time_since_epoch()}, Time{last.time_since_epoch()} + hours(23) + minutes(59) + seconds(59)};
}

Range CurrentMonthRange(Time now, const config::Zone& zone) {
    // The zone picks the month, while the bounds stay UTC: 23:30 UTC on 31 March yields April's
    // range in a zone two hours ahead.
    const date::year_month_day ymd{floor<date::days>(zone.toLocal(now))};
    return MonthRange(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()));
}

Time StartOfDay(Time now, const config::Zone& zone) { return zone.fromLocal(midnightOf(zone.toLocal(now))); }

Time EndOfDay(Time now, const config::Zone& zone) {
    // The hours are added to the local reading, before fromLocal, so a day of 23 or 25 hours still
    // ends at 23:59:59 on the clock.
    return zone.fromLocal(midnightOf(zone.toLocal(now)) + hours(23) + minutes(59) + seconds(59));
}

Result<EventTimes> ResolveEventTimes(std::string_view startText, std::string_view endText, bool allDay,
                                     const config::Zone& zone, Time now) {
    std::optional<Time> start = ParseWallClock(startText, zone);
    if (!start) {
        // The zero time does not fit a MariaDB timestamp, so a timed event needs its start.
        if (!allDay) return Error("Invalid start time");
        start = StartOfDay(now, zone);
    }
    std::optional<Time> end = ParseWallClock(endText, zone);
    // An unreadable end is handled like a missing one: a timed event starting at 09:00 then ends
    // one hour later.
    if (!end) end = *start + (allDay ? hours(24) : hours(1));
    return EventTimes{*start, *end};
}

}  // namespace qv::calendar
