// Calendar fields of a time in a zone and the date patterns the page functions print
// (EEE, EEEE, MMM, MMMM, MM, d, dd, yyyy, h, HH, mm, a, zzz; other characters literal).
#pragma once

#include <string>
#include <string_view>

#include "tmpl/value.hpp"

namespace qv::tmpl {

struct LocalParts {
    int year = 1, month = 1, day = 1;  // month 1-12
    int hour = 0, minute = 0, second = 0;
    int micros = 0;
    int weekday = 0;  // 0 = Sunday
    int yearDay = 1;  // 1-366
    int offsetSeconds = 0;
    std::string abbrev;  // zone abbreviation, "UTC" without a zone
};

LocalParts localParts(const ZonedTime& t);
// The same instant shown in another zone (null: UTC).
ZonedTime inZone(const ZonedTime& t, const date::time_zone* zone);

std::string formatPattern(const LocalParts& p, std::string_view pattern);
inline std::string formatPattern(const ZonedTime& t, std::string_view pattern) {
    return formatPattern(localParts(t), pattern);
}

// The calendar day before p's (fields other than the date are kept).
LocalParts previousDay(const LocalParts& p);

extern const char* const kWeekdayNames[7];
extern const char* const kMonthNames[12];

}  // namespace qv::tmpl
