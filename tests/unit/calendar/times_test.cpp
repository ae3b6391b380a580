// The calendar's time rules: wall-clock texts in the display zone, month ranges, today's bounds
// and the times a new event gets.
#include <gtest/gtest.h>

#include "calendar/color.hpp"
#include "calendar/times.hpp"
#include "config/zone.hpp"

namespace qv::calendar::times_test {
namespace {

// Checks that calendar texts and month numbers become the right UTC instants, each compared as an
// RFC 3339 string so a failure shows the two times. Berlin serves as the display zone because its
// offset changes: one hour ahead of UTC in winter, two in summer. The current time is passed in as
// a fixed value, so no result depends on the day the tests run. Colour validation is checked at
// the end.
const config::Zone& berlin() {
    const config::Zone* z = config::LocateZone("Europe/Berlin");
    // A function that returns a value can't use ASSERT, so a missing zone is recorded here and UTC
    // keeps the returned reference valid.
    EXPECT_NE(z, nullptr);
    return z ? *z : config::UTCZone();
}

// Refusals become the word "none", so one table can hold accepted and refused inputs.
std::string text(std::optional<Time> t) { return t ? formatRFC3339(*t) : "none"; }

TEST(WallClock, FormsReadInTheZone) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"2026-03-05T09:00", "2026-03-05T08:00:00Z"},
        {"2026-03-05", "2026-03-04T23:00:00Z"},
        {"2026-03-05 09:30:15", "2026-03-05T08:30:15Z"},
        {"2026-07-05T09:00", "2026-07-05T07:00:00Z"},
        {"", "none"},
        {"2026-03-05T09:00:00", "none"},  // seconds need the space form
        {"2026-03-05T9:00", "none"},
        {"2026-02-30", "none"},
        {"2026-03-05T24:00", "none"},
        {"05.03.2026", "none"},
        {"2026-03-05Z", "none"},
    };
    // A bare date means local midnight, which in March is 23:00Z of the day before. The same 09:00
    // gives 08:00Z in March and 07:00Z in July.
    for (const auto& c : cases) EXPECT_EQ(text(ParseWallClock(c.in, berlin())), c.out) << c.in;
}

TEST(RangeBound, RFC3339OrUTCSpaceForm) {
    EXPECT_EQ(text(ParseRangeBound("2026-03-01T00:00:00+02:00")), "2026-02-28T22:00:00Z");
    EXPECT_EQ(text(ParseRangeBound("2026-03-01T00:00:00.000Z")), "2026-03-01T00:00:00Z");
    // The space form is read as UTC here, so 23:59:59 stays as it is, while ParseWallClock reads
    // that form in the display zone.
    EXPECT_EQ(text(ParseRangeBound("2026-03-07 23:59:59")), "2026-03-07T23:59:59Z");
    EXPECT_EQ(text(ParseRangeBound("2026-03-07")), "none");
    EXPECT_EQ(text(ParseRangeBound("soon")), "none");
}

TEST(MonthRange, WholeMonthsAndRollOver) {
    struct Case {
        int64_t year, month;
        const char *from, *to;
    } cases[] = {
        {2026, 2, "2026-02-01T00:00:00Z", "2026-02-28T23:59:59Z"},
        {2024, 2, "2024-02-01T00:00:00Z", "2024-02-29T23:59:59Z"},
        {2026, 13, "2027-01-01T00:00:00Z", "2027-01-31T23:59:59Z"},
        {2025, 13, "2026-01-01T00:00:00Z", "2026-01-31T23:59:59Z"},
        {2026, 0, "2025-12-01T00:00:00Z", "2025-12-31T23:59:59Z"},
        {2026, -1, "2025-11-01T00:00:00Z", "2025-11-30T23:59:59Z"},
        {2026, 25, "2028-01-01T00:00:00Z", "2028-01-31T23:59:59Z"},
    };
    // Months outside 1 to 12 carry into the year: month 25 of 2026 is 24 months after January
    // 2026, so January 2028, and month 0 is December 2025. The upper bound is the month's last
    // second, not the next month's first.
    for (const auto& c : cases) {
        Range r = MonthRange(c.year, c.month);
        EXPECT_EQ(formatRFC3339(r.from), c.from) << c.year << "-" << c.month;
        EXPECT_EQ(formatRFC3339(r.to), c.to) << c.year << "-" << c.month;
    }
}

TEST(DayBounds, TodayInTheZone) {
    const Time lateEvening = *parseRFC3339("2027-01-15T23:30:00Z");  // already the 16th in Berlin
    EXPECT_EQ(formatRFC3339(StartOfDay(lateEvening, berlin())), "2027-01-15T23:00:00Z");
    EXPECT_EQ(formatRFC3339(EndOfDay(lateEvening, berlin())), "2027-01-16T22:59:59Z");
    // Clocks go forward in Berlin on this day, which lasts 23 hours. Adding 24 hours to its start
    // would end it at 22:59:59Z, an hour late.
    EXPECT_EQ(formatRFC3339(EndOfDay(*parseRFC3339("2027-03-28T00:30:00Z"), berlin())), "2027-03-28T21:59:59Z");
    // The half second in the input must not reach the result, which ends on a whole second.
    EXPECT_EQ(formatRFC3339(EndOfDay(*parseRFC3339("2027-01-15T14:00:00.5Z"), config::UTCZone())),
              "2027-01-15T23:59:59Z");
}

TEST(EventTimes, DefaultsAndRefusals) {
    const Time now = *parseRFC3339("2026-03-05T10:00:00Z");
    struct Case {
        const char *start, *end;
        bool allDay;
        const char *from, *to;  // "error" for a refusal
    } cases[] = {
        {"2026-03-05T09:00", "", false, "2026-03-05T08:00:00Z", "2026-03-05T09:00:00Z"},
        {"2026-03-05", "", true, "2026-03-04T23:00:00Z", "2026-03-05T23:00:00Z"},
        {"2026-03-05T09:00", "2026-03-05T08:00", false, "2026-03-05T08:00:00Z", "2026-03-05T07:00:00Z"},
        {"", "", true, "2026-03-04T23:00:00Z", "2026-03-05T23:00:00Z"},
        {"", "", false, "error", ""},
        {"tomorrow", "", false, "error", ""},
    };
    // Without an end, a timed event lasts one hour and an all-day event runs to the next local
    // midnight. An end before the start is kept as given. An empty start means today for an
    // all-day event and is refused for a timed one.
    for (const auto& c : cases) {
        auto t = ResolveEventTimes(c.start, c.end, c.allDay, berlin(), now);
        if (std::string_view(c.from) == "error") {
            ASSERT_FALSE(t.ok()) << c.start;
            EXPECT_EQ(t.error().message, "Invalid start time");
            continue;
        }
        ASSERT_TRUE(t.ok()) << c.start;
        EXPECT_EQ(formatRFC3339(t->start), c.from) << c.start;
        EXPECT_EQ(formatRFC3339(t->end), c.to) << c.start;
    }
}

TEST(Color, SixHexDigitsOfEitherCase) {
    for (const char* ok : {"#3B82F6", "#03a9f4", "#aBcDeF"}) EXPECT_TRUE(ValidColor(ok)) << ok;
    // The whole text must match, so a trailing space or an alpha pair is refused like a missing
    // hash sign.
    for (const char* bad : {"#3b82f", "blue", "3B82F6", "#3B82F6 ", "#3B82F6FF", "#GGGGGG", ""})
        EXPECT_FALSE(ValidColor(bad)) << bad;
}

}  // namespace
}  // namespace qv::calendar::times_test
