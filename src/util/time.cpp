/*
 * Turns microsecond instants into RFC 3339 text and back, and supplies the system clock. Both
 * formatters share one routine that writes date and time down to the second, then add their own
 * fraction and the closing Z, so output is in UTC whatever offset a text was parsed with. The
 * parser checks fixed positions first, then moves a cursor over the optional fraction and the
 * zone, and succeeds only when the cursor stops exactly at the end of the text.
 */
#include "util/time.hpp"

#include <date/date.h>

#include <cstdio>

namespace qv {

using namespace std::chrono;

Time zeroTime() { return Time{date::sys_days{date::year{1} / 1 / 1}.time_since_epoch()}; }
bool isZero(Time t) { return t == zeroTime(); }
Time fromSystem(system_clock::time_point tp) { return time_point_cast<microseconds>(tp); }
Time unixSeconds(int64_t s) { return Time{seconds{s}}; }
// Floor and not a cast: half a second before 1970 gives -1, where a cast would round toward zero
// and give 0.
int64_t toUnixSeconds(Time t) { return floor<seconds>(t).time_since_epoch().count(); }
Time truncateToSeconds(Time t) { return floor<seconds>(t); }

namespace {
void writeDateTime(std::string& out, Time t) {
    auto day = floor<date::days>(t);
    date::year_month_day ymd{day};
    // The day is floored, so the rest lies between 0 and 24 hours even for times before 1970, and
    // no field below comes out negative.
    date::hh_mm_ss<microseconds> hms{t - day};
    const int year = static_cast<int>(ymd.year());
    const int fields[] = {static_cast<int>(static_cast<unsigned>(ymd.month())),
                          static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
                          static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count())};
    if (year < 0 || year > 9999) {
        char buf[48];
        snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, fields[0], fields[1], fields[2], fields[3],
                 fields[4]);
        out += buf;
        return;
    }
    // Written by hand: lists format thousands of times per reply, and snprintf was a tenth of one.
    char buf[19] = {char('0' + year / 1000), char('0' + year / 100 % 10), char('0' + year / 10 % 10),
                    char('0' + year % 10)};
    const char separators[] = {'-', '-', 'T', ':', ':'};
    // Each pass fills three bytes, a separator and two digits: i = 2 puts the T at 10 and the hour
    // at 11 and 12, and i = 4 ends at 18, the last byte.
    for (int i = 0; i < 5; ++i) {
        buf[4 + i * 3] = separators[i];
        buf[5 + i * 3] = char('0' + fields[i] / 10);
        buf[6 + i * 3] = char('0' + fields[i] % 10);
    }
    out.append(buf, sizeof buf);
}
}  // namespace

std::string formatRFC3339(Time t) {
    std::string out;
    writeDateTime(out, t);
    out.push_back('Z');
    return out;
}

std::string formatRFC3339Nano(Time t) {
    std::string out;
    writeDateTime(out, t);
    auto us = (t - floor<seconds>(t)).count();
    if (us) {
        char buf[16];
        snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
        std::string f(buf);
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    out.push_back('Z');
    return out;
}

Result<Time> parseRFC3339(std::string_view s) {
    auto bad = [&] { return Error("parsing time \"" + std::string(s) + "\": not an RFC 3339 time"); };
    auto num = [&](size_t pos, size_t len, int& v) {
        if (pos + len > s.size()) return false;
        v = 0;
        for (size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            v = v * 10 + (s[i] - '0');
        }
        return true;
    };
    int Y, M, D, h, m, sec;
    // The length test comes first because it keeps the direct indexes in range; 20 is 19
    // characters of date and time plus a Z.
    if (s.size() < 20 || !num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
        (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' ||
        !num(17, 2, sec))
        return bad();
    if (h > 23 || m > 59 || sec > 59) return bad();
    date::year_month_day ymd{date::year{Y}, date::month{static_cast<unsigned>(M)}, date::day{static_cast<unsigned>(D)}};
    if (!ymd.ok()) return bad();
    size_t pos = 19;
    int64_t micros = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        // The first digit is worth 100000 microseconds. After six digits the scale is 0 and
        // further ones are read but dropped: .1234567 gives 123456.
        int64_t scale = 100000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (scale > 0) {
                micros += (s[pos] - '0') * scale;
                scale /= 10;
            }
            ++pos;
        }
        if (pos == start) return bad();
    }
    if (pos >= s.size()) return bad();
    int offsetMin = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om) || oh > 23 ||
            om > 59)
            return bad();
        offsetMin = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad();
    }
    if (pos != s.size()) return bad();
    // The offset is subtracted to reach UTC: 12:00 with +02:00 has offsetMin 120 and becomes
    // 10:00.
    Time t = Time{date::sys_days{ymd}.time_since_epoch()} + hours{h} + minutes{m} + seconds{sec} +
             microseconds{micros} - minutes{offsetMin};
    return t;
}

Time SystemClock::now() const { return fromSystem(system_clock::now()); }
const SystemClock& SystemClock::instance() {
    static SystemClock c;
    return c;
}

std::shared_ptr<const Clock> SystemClock::shared() {
    // The deleter does nothing because the clock is a static object that the handle must not
    // delete.
    static const std::shared_ptr<const Clock> handle(&instance(), [](const Clock*) {});
    return handle;
}

}  // namespace qv
