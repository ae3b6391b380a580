#include <ctime>

#include "sql/mysql_driver.hpp"

namespace qv::sql::mysqldb {

using namespace std::chrono;

// The local zone is the C library's (TZ, else /etc/localtime), as for every local time the
// process prints.
MYSQL_TIME toLocalMysqlTime(Time t) {
    MYSQL_TIME mt{};
    mt.time_type = MYSQL_TIMESTAMP_DATETIME;
    if (isZero(t)) return mt;
    const auto secs = floor<seconds>(t);
    const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
    std::tm tm{};
    localtime_r(&tt, &tm);
    mt.year = static_cast<unsigned>(tm.tm_year + 1900);
    mt.month = static_cast<unsigned>(tm.tm_mon + 1);
    mt.day = static_cast<unsigned>(tm.tm_mday);
    mt.hour = static_cast<unsigned>(tm.tm_hour);
    mt.minute = static_cast<unsigned>(tm.tm_min);
    mt.second = static_cast<unsigned>(tm.tm_sec);
    mt.second_part = static_cast<unsigned long>((t - secs).count());
    return mt;
}

namespace {

long offsetAt(time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
}

}  // namespace

// mktime would do, but it reads the zone file again on every call (a stat per row of every
// result); localtime_r keeps the zone it has read.
Time fromLocalMysqlTime(const MYSQL_TIME& mt) {
    if (mt.year == 0 && mt.month == 0 && mt.day == 0) return zeroTime();
    std::tm tm{};
    tm.tm_year = static_cast<int>(mt.year) - 1900;
    tm.tm_mon = static_cast<int>(mt.month) - 1;
    tm.tm_mday = static_cast<int>(mt.day);
    tm.tm_hour = static_cast<int>(mt.hour);
    tm.tm_min = static_cast<int>(mt.minute);
    tm.tm_sec = static_cast<int>(mt.second);
    const time_t asUTC = timegm(&tm);
    // The wall time less the offset in force then; near a change of offset the first guess can
    // take the offset from the other side, so the offset at the result decides.
    time_t tt = asUTC - offsetAt(asUTC);
    if (const long at = offsetAt(tt); asUTC - at != tt) {
        const time_t other = asUTC - at;
        if (offsetAt(other) == at) tt = other;
    }
    return Time{seconds{static_cast<int64_t>(tt)}} + microseconds{static_cast<int64_t>(mt.second_part)};
}

}  // namespace qv::sql::mysqldb
