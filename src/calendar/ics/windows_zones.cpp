// Windows time-zone names, as some calendar programs write them in TZID, to zone-database names.
#include <array>
#include <utility>

#include "calendar/ics/ics.hpp"

namespace qv::calendar::ics {

namespace {

// Standard and daylight names share a zone because the zone's own rules give the offset for the
// date: "Eastern Daylight Time" on 15 January still means America/New_York at UTC-5. Close names
// can differ: "US Mountain Standard Time" is Phoenix, without daylight saving, while "Mountain
// Standard Time" is Denver, with it. The count 38 is part of the type and must rise with an added
// row, or the table does not compile.
constexpr std::array<std::pair<std::string_view, std::string_view>, 38> kWindowsZones{{
    {"Eastern Standard Time", "America/New_York"},
    {"Eastern Daylight Time", "America/New_York"},
    {"Central Standard Time", "America/Chicago"},
    {"Central Daylight Time", "America/Chicago"},
    {"Mountain Standard Time", "America/Denver"},
    {"Mountain Daylight Time", "America/Denver"},
    {"US Mountain Standard Time", "America/Phoenix"},
    {"Pacific Standard Time", "America/Los_Angeles"},
    {"Pacific Daylight Time", "America/Los_Angeles"},
    {"Alaskan Standard Time", "America/Anchorage"},
    {"Hawaiian Standard Time", "Pacific/Honolulu"},
    {"Atlantic Standard Time", "America/Halifax"},
    {"Newfoundland Standard Time", "America/St_Johns"},
    {"GMT Standard Time", "Europe/London"},
    {"Greenwich Standard Time", "Atlantic/Reykjavik"},
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"Central Europe Standard Time", "Europe/Prague"},
    {"Central European Standard Time", "Europe/Warsaw"},
    {"Romance Standard Time", "Europe/Paris"},
    {"E. Europe Standard Time", "Europe/Bucharest"},
    {"FLE Standard Time", "Europe/Helsinki"},
    {"GTB Standard Time", "Europe/Athens"},
    {"Russian Standard Time", "Europe/Moscow"},
    {"Turkey Standard Time", "Europe/Istanbul"},
    {"Israel Standard Time", "Asia/Jerusalem"},
    {"Iran Standard Time", "Asia/Tehran"},
    {"Arab Standard Time", "Asia/Riyadh"},
    {"West Asia Standard Time", "Asia/Tashkent"},
    {"India Standard Time", "Asia/Kolkata"},
    {"China Standard Time", "Asia/Shanghai"},
    {"Singapore Standard Time", "Asia/Singapore"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"Korea Standard Time", "Asia/Seoul"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"AUS Eastern Daylight Time", "Australia/Sydney"},
    {"New Zealand Standard Time", "Pacific/Auckland"},
    {"UTC", "UTC"},
    {"Coordinated Universal Time", "UTC"},
}};

}  // namespace

// Compares whole names, case included, so "tokyo standard time" finds nothing. An empty result
// makes resolveTZID give nullptr, and parseDT then reads the time in the floating zone. The view
// returned points at a string literal and stays valid for the whole run.
std::string_view windowsZoneName(std::string_view windowsName) {
    for (const auto& [win, zone] : kWindowsZones)
        if (win == windowsName) return zone;
    return {};
}

}  // namespace qv::calendar::ics
