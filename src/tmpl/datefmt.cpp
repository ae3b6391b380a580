/*
 * Turns an instant with an optional zone into calendar and clock fields, then prints those fields
 * by a letter pattern. localParts shifts the instant by the zone's offset and splits the result;
 * fillDate sets the date fields both there and in previousDay, so weekday and yearDay stay in step
 * with the date. formatPattern sees only the fields and indexes the name tables with them, so
 * weekday must be 0-6 and month 1-12.
 */
#include "tmpl/datefmt.hpp"

#include <date/date.h>
#include <date/tz.h>

namespace qv::tmpl {

using namespace std::chrono;

// The extern declarations in the header give these const arrays external linkage. Sunday comes
// first to match weekday 0.
const char* const kWeekdayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};

namespace {

void fillDate(LocalParts& p, date::sys_days day) {
    date::year_month_day ymd{day};
    p.year = static_cast<int>(ymd.year());
    p.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    p.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    p.weekday = static_cast<int>(date::weekday{day}.c_encoding());
    // Days since January 1, plus one: 1 March 2024 is 60 days on, so yearDay is 61.
    p.yearDay = static_cast<int>((day - date::sys_days{ymd.year() / 1 / 1}).count()) + 1;
}

// width is a minimum and does not count the sign: 5 at width 2 gives "05", 12 at width 1 stays
// "12", -5 at width 4 gives "-0005".
void appendPadded(std::string& out, int v, int width) {
    std::string digits = std::to_string(v < 0 ? -v : v);
    if (v < 0) out.push_back('-');
    for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
    out += digits;
}

}  // namespace

LocalParts localParts(const ZonedTime& t) {
    LocalParts p;
    auto secs = floor<seconds>(t.t);
    seconds offset{0};
    if (t.zone) {
        auto info = t.zone->get_info(secs);
        offset = info.offset;
        p.abbrev = info.abbrev;
    } else {
        p.abbrev = "UTC";
    }
    p.offsetSeconds = static_cast<int>(offset.count());
    auto local = t.t + offset;
    // The offset is added before the day is taken, so 23:30 UTC at +3600 s lands on the next day
    // at 00:30. floor, unlike truncation, also keeps times before 1970 on the right day with a
    // non-negative time of day.
    auto day = floor<date::days>(local);
    fillDate(p, date::sys_days{day});
    date::hh_mm_ss<microseconds> tod{local - day};
    p.hour = static_cast<int>(tod.hours().count());
    p.minute = static_cast<int>(tod.minutes().count());
    p.second = static_cast<int>(tod.seconds().count());
    p.micros = static_cast<int>(tod.subseconds().count());
    return p;
}

ZonedTime inZone(const ZonedTime& t, const date::time_zone* zone) { return ZonedTime{t.t, zone}; }

LocalParts previousDay(const LocalParts& p) {
    LocalParts q = p;
    date::sys_days day{date::year{p.year} / date::month{static_cast<unsigned>(p.month)} /
                       date::day{static_cast<unsigned>(p.day)}};
    // Counting in days carries over month and year ends: 1 March 2024 gives 29 February.
    fillDate(q, day - date::days{1});
    return q;
}

std::string formatPattern(const LocalParts& p, std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() + 8);
    size_t i = 0;
    while (i < pattern.size()) {
        char c = pattern[i];
        // n becomes the length of the run of one character, which picks the name form or the
        // padding.
        size_t n = 1;
        while (i + n < pattern.size() && pattern[i + n] == c) ++n;
        // Hours 0 and 12 both print as 12; 13 prints as 1.
        int hour12 = p.hour % 12 == 0 ? 12 : p.hour % 12;
        switch (c) {
            case 'E':
                if (n >= 4) {
                    out += kWeekdayNames[p.weekday];
                } else {
                    out.append(kWeekdayNames[p.weekday], 3);
                }
                break;
            case 'M':
                if (n >= 4) {
                    out += kMonthNames[p.month - 1];
                } else if (n == 3) {
                    out.append(kMonthNames[p.month - 1], 3);
                } else {
                    appendPadded(out, p.month, static_cast<int>(n));
                }
                break;
            case 'd':
                appendPadded(out, p.day, static_cast<int>(n));
                break;
            case 'y':
                appendPadded(out, p.year, static_cast<int>(n));
                break;
            case 'h':
                appendPadded(out, hour12, static_cast<int>(n));
                break;
            case 'H':
                appendPadded(out, p.hour, static_cast<int>(n));
                break;
            case 'm':
                appendPadded(out, p.minute, static_cast<int>(n));
                break;
            case 'a':
                out += p.hour < 12 ? "AM" : "PM";
                break;
            case 'z':
                out += p.abbrev;
                break;
            default:
                out.append(pattern.substr(i, n));
                break;
        }
        i += n;
    }
    return out;
}

}  // namespace qv::tmpl
