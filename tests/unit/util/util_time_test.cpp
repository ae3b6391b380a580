/*
 * Checks the conversion between Time and RFC 3339 text in both directions, and a clock that is
 * moved by hand. Parsed values are checked by formatting them again, so a failure there can come
 * from either direction. No test reads the real time, so results do not depend on when they run.
 */
#include <gtest/gtest.h>

#include <date/date.h>

#include "util/time.hpp"

namespace util_time_tests {
using namespace qv;

TEST(Time, ZeroTimeText) {
    EXPECT_EQ(formatRFC3339(zeroTime()), "0001-01-01T00:00:00Z");
    EXPECT_TRUE(isZero(*parseRFC3339("0001-01-01T00:00:00Z")));
}

TEST(Time, TextsAtTheEdgesOfEachField) {
    using namespace std::chrono;
    // 951825600 is noon on 29 February 2000, so 10:09:08 more gives 22:09:08 on that leap day. The
    // year 10000 shows that the year may grow to five digits.
    struct Case {
        Time t;
        const char* text;
    } cases[] = {
        {Time{date::sys_days{date::year{9999} / 12 / 31}.time_since_epoch()} + hours{23} + minutes{59} + seconds{59},
         "9999-12-31T23:59:59Z"},
        {Time{date::sys_days{date::year{10000} / 1 / 1}.time_since_epoch()}, "10000-01-01T00:00:00Z"},
        {unixSeconds(0), "1970-01-01T00:00:00Z"},
        {unixSeconds(951825600 + 10 * 3600 + 9 * 60 + 8), "2000-02-29T22:09:08Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatRFC3339(c.t), c.text);
}

TEST(Time, ParseWithOffsetsAndFractions) {
    // utc drops the fraction; nano keeps it down to microseconds without trailing zeros, so
    // .123456789 gives .123456 and .250 gives .25. Offsets are subtracted: 23:59:59 at -05:30 is
    // 05:29:59 the next day, here 1 March.
    struct Case {
        const char* in;
        const char* utc;
        const char* nano;
    } cases[] = {
        {"2024-03-05T14:07:09.999+01:00", "2024-03-05T13:07:09Z", "2024-03-05T13:07:09.999Z"},
        {"2024-03-05T13:07:09Z", "2024-03-05T13:07:09Z", "2024-03-05T13:07:09Z"},
        {"2030-01-01T09:00:00.250+02:00", "2030-01-01T07:00:00Z", "2030-01-01T07:00:00.25Z"},
        {"2024-02-29T23:59:59-05:30", "2024-03-01T05:29:59Z", "2024-03-01T05:29:59Z"},
        {"2024-01-01t00:00:00.123456789z", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00.123456Z"},
    };
    for (const auto& c : cases) {
        auto t = parseRFC3339(c.in);
        ASSERT_TRUE(t.ok()) << c.in;
        EXPECT_EQ(formatRFC3339(*t), c.utc);
        EXPECT_EQ(formatRFC3339Nano(*t), c.nano);
    }
}

TEST(Time, RejectsImpossible) {
    // Dates and hours outside the calendar come first, then faults of form: a blank for the T, no
    // zone, an offset without its colon, and a point without digits.
    for (const char* bad : {"2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
                            "2024-01-01T24:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00",
                            "2024-01-01T00:00:00+0100", "2024-01-01T00:00:00.Z", "", "garbage"}) {
        EXPECT_FALSE(parseRFC3339(bad).ok()) << bad;
    }
}

TEST(Time, FakeClockAdvances) {
    FakeClock c(unixSeconds(1000));
    c.advance(std::chrono::seconds(5));
    EXPECT_EQ(toUnixSeconds(c.now()), 1005);
}

}  // namespace util_time_tests
