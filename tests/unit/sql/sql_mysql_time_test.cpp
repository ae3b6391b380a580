// Times as they travel to and from MariaDB: wall clock of the process's local zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "sql/mysql_driver.hpp"

namespace mysql_time_tests {
using namespace qv;
using namespace qv::sql::mysqldb;

namespace {

// TZ belongs to the whole process, so the fixture sets a zone with known offsets (+1 in winter, +2
// in summer) and puts the old one back afterwards.
class LocalZone : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string because the pointer from getenv may no longer hold after setenv. An
        // empty optional means TZ was not set at all, which differs from an empty value.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        setenv("TZ", "Europe/Berlin", 1);
        // Makes the C library read the changed TZ before any conversion runs.
        tzset();
    }
    void TearDown() override {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    std::optional<std::string> saved_;
};

std::string wallText(const MYSQL_TIME& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%06lu", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.second_part);
    return buf;
}

// Each instant must give the expected wall clock and come back unchanged. The cases stay out of
// the hour from 02:00 to 03:00 on 2024-10-27, which occurs twice in this zone, so a wall clock
// there names two instants.
TEST_F(LocalZone, InstantsBecomeLocalWallClocksAndBack) {
    struct Case {
        const char* instant;
        const char* wall;
    };
    for (Case c : {Case{"2024-07-01T12:34:56.123456Z", "2024-07-01 14:34:56.123456"},  // summer time, +2
                   Case{"2024-01-15T23:30:00Z", "2024-01-16 00:30:00.000000"},         // winter, across midnight
                   Case{"2024-03-31T01:30:00Z", "2024-03-31 03:30:00.000000"},         // just after the spring change
                   Case{"2024-03-31T00:59:59Z", "2024-03-31 01:59:59.000000"},         // the last second before it
                   Case{"2024-10-26T23:30:00Z", "2024-10-27 01:30:00.000000"},         // before the autumn change, +2
                   Case{"2024-10-27T02:00:00Z", "2024-10-27 03:00:00.000000"}}) {      // after it, +1
        SCOPED_TRACE(c.instant);
        auto t = parseRFC3339(c.instant);
        ASSERT_TRUE(t.ok());
        const MYSQL_TIME mt = toLocalMysqlTime(*t);
        EXPECT_EQ(wallText(mt), c.wall);
        EXPECT_EQ(formatRFC3339Nano(fromLocalMysqlTime(mt)), formatRFC3339Nano(*t));
    }
}

// The zero time and MySQL's all-zero date stand for each other, with no zone offset applied, also
// when the value is typed as a date only.
TEST_F(LocalZone, ZeroTimeIsTheZeroDate) {
    const MYSQL_TIME mt = toLocalMysqlTime(zeroTime());
    EXPECT_EQ(wallText(mt), "0000-00-00 00:00:00.000000");
    EXPECT_TRUE(isZero(fromLocalMysqlTime(mt)));
    MYSQL_TIME zeroDate{};
    zeroDate.time_type = MYSQL_TIMESTAMP_DATE;
    EXPECT_TRUE(isZero(fromLocalMysqlTime(zeroDate)));
}

// A date has no time of day, so it counts as 00:00 local. Midnight on 1 July at +2 is 22:00 UTC on
// 30 June.
TEST_F(LocalZone, DatesReadAsLocalMidnight) {
    MYSQL_TIME d{};
    d.year = 2024;
    d.month = 7;
    d.day = 1;
    d.time_type = MYSQL_TIMESTAMP_DATE;
    EXPECT_EQ(formatRFC3339(fromLocalMysqlTime(d)), "2024-06-30T22:00:00Z");
}

}  // namespace

}  // namespace mysql_time_tests
