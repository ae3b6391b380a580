// iCalendar (RFC 5545) as meeting invitations carry it: the first VEVENT of a calendar text read
// into an Event, and the METHOD:REPLY text that answers one.
//
// Pure functions of their arguments apart from zone lookups (config/zone.hpp); safe on any
// thread. The reader is one linear pass over the text and never fails on a malformed line: only
// the two texts named at ParseCalendar come back as errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::config {
class Zone;
}

namespace qv::calendar::ics {

struct Attendee {
    std::string Email;
    std::string Name;      // CN
    std::string Role;      // ROLE as written
    std::string PartStat;  // PARTSTAT, upper-cased
};

struct Event {
    std::string Method;  // upper-case, possibly empty
    std::string UID;
    int64_t Sequence = 0;
    std::string RecurrenceID;  // as written, not read as a time
    std::string Summary;
    std::string Description;
    std::string Location;
    std::string OrganizerEmail;
    std::string OrganizerName;
    std::vector<Attendee> Attendees;
    Time StartAt = zeroTime();  // zero when absent or unreadable
    Time EndAt = zeroTime();
    bool AllDay = false;
    std::string RRule;
    std::string Status;  // upper-case
};

// The first VEVENT of text. A non-empty method (trimmed, upper-cased) wins over the calendar's
// METHOD. DATE values and floating times are read in `floating` (the display zone by default);
// an unknown TZID falls back to it too. Errors: "no VEVENT in calendar data" (no event ended),
// "VEVENT has no usable properties" (no UID, no SUMMARY and no readable DTSTART).
Result<Event> ParseCalendar(std::string_view text, std::string_view method);
Result<Event> ParseCalendar(std::string_view text, std::string_view method, const config::Zone& floating);

// The complete REPLY (CR LF line ends, folded at 75 octets) of attendee answering ev with
// partStat (upper-cased here), stamped at stamp. Never fails.
std::string BuildReply(const Event& ev, std::string_view attendee, std::string_view partStat, Time stamp);

// TEXT escapes resolved: \, \; \\ and \n or \N; any other backslash is kept.
std::string UnescapeText(std::string_view s);

// The pieces below are the reader's and writer's steps, declared for their tests.

// A TZID as a zone: the zone database's name, else the Windows name mapped to one; nullptr
// when neither is known.
const config::Zone* resolveTZID(std::string_view tzid);
// The zone-database name of a Windows zone name (exact match), empty when not in the table.
std::string_view windowsZoneName(std::string_view windowsName);
// TEXT escaping for the writer; invalid UTF-8 bytes become U+FFFD.
std::string escapeText(std::string_view s);
// A content line folded into physical lines of at most 75 octets, never inside a UTF-8 sequence.
std::string foldLine(std::string_view line);
// YYYYMMDDTHHMMSSZ.
std::string icsDateTime(Time t);

}  // namespace qv::calendar::ics
