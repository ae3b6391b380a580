// Throughput of ParseCalendar on a 4 KB meeting invitation as mail clients send it (a zone
// block, a folded description with escapes, a dozen attendees, an alarm) and of BuildReply on
// the event it gives, in bytes per second and per-call p50/p95.
//
//   build/bench/bench/calendar/ics_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench_timing.hpp"
#include "calendar/ics/ics.hpp"
#include "config/zone.hpp"
#include "util/time.hpp"

using namespace qv;

namespace {

// Content lines folded at 75 octets, as senders write them.
std::string folded(const std::string& line) {
    std::string out;
    // The first piece takes 75 octets and later ones 74, because the space that opens a
    // continuation line counts towards its 75. A line of 160 characters becomes pieces of 75, 74
    // and 11. Counting bytes is enough here since the text is plain ASCII.
    for (size_t i = 0; i < line.size(); i += (i == 0 ? 75 : 74)) {
        if (i) out += "\r\n ";
        out += line.substr(i, i == 0 ? 75 : 74);
    }
    return out + "\r\n";
}

std::string invitation() {
    std::string s =
        "BEGIN:VCALENDAR\r\nPRODID:-//Bench//Invitations 1.0//EN\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\n"
        "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\n"
        "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10\r\n"
        "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
        "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\n";
    s += folded("ORGANIZER;CN=Olga Organizer:mailto:olga.organizer@example.org");
    // The parse benchmark aborts unless it finds exactly these 12 attendees, and the reply
    // benchmark answers as number 3, so change them together. Each of these lines is long enough
    // to fold once.
    for (int i = 0; i < 12; ++i)
        s += folded("ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;CN=Attendee Number " +
                    std::to_string(i) + ":mailto:attendee" + std::to_string(i) + "@example.org");
    std::string description = "DESCRIPTION;LANGUAGE=en-US:";
    // The doubled backslashes leave the iCalendar escapes for comma, semicolon and newline in the
    // text, giving the parser unescaping work as well as unfolding.
    for (int i = 0; i < 20; ++i)
        description += "Agenda item " + std::to_string(i) + ": review the quarter\\, plan the next one\\; notes follow.\\n";
    description += "Join: https://meet.example.org/j/123456789?pwd=abcdef\\n";
    s += folded(description);
    s += folded("SUMMARY;LANGUAGE=en-US:Quarterly planning\\, all hands");
    // The TZID has to match the VTIMEZONE block above. 1 March falls before the last Sunday of
    // that month, so the +0100 offset applies and 09:00 is 08:00 UTC.
    s += "DTSTART;TZID=W. Europe Standard Time:20250301T090000\r\nDTEND;TZID=W. Europe Standard Time:20250301T103000\r\n"
         "UID:040000008200E00074C5B7101A82E00800000000B0A1C2D3E4F5A6B7C8D9E0F1A2B3C4D5E6F7\r\n"
         "RECURRENCE-ID;TZID=W. Europe Standard Time:20250301T090000\r\nCLASS:PUBLIC\r\nPRIORITY:5\r\n"
         "DTSTAMP:20250201T101500Z\r\nTRANSP:OPAQUE\r\nSTATUS:CONFIRMED\r\nSEQUENCE:2\r\n"
         "LOCATION;LANGUAGE=en-US:Room 4.12\\, Building B\r\n"
         "X-MICROSOFT-CDO-APPT-SEQUENCE:2\r\nX-MICROSOFT-CDO-BUSYSTATUS:TENTATIVE\r\n"
         "BEGIN:VALARM\r\nDESCRIPTION:REMINDER\r\nTRIGGER;RELATED=START:-PT15M\r\nACTION:DISPLAY\r\nEND:VALARM\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
    return s;
}

const std::string& text() {
    // Built once, so both benchmarks parse the same bytes and assembling them is never timed.
    static const std::string t = invitation();
    return t;
}

void BM_ParseCalendar4KB(benchmark::State& state) {
    const std::string& t = text();
    bench::timed(state, [&] {
        auto ev = calendar::ics::ParseCalendar(t, "REQUEST", config::UTCZone());
        // Stops the whole program when parsing fails or loses attendees, since a parser that gives
        // up early would look fast.
        if (!ev || ev->Attendees.size() != 12) std::abort();
        benchmark::DoNotOptimize(ev);
    });
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
    state.counters["input_bytes"] = static_cast<double>(t.size());
}
BENCHMARK(BM_ParseCalendar4KB);

void BM_BuildReply(benchmark::State& state) {
    // Parsed once before the loop, so the figures cover building the reply alone.
    auto ev = calendar::ics::ParseCalendar(text(), "REQUEST", config::UTCZone());
    if (!ev) std::abort();
    // A fixed stamp gives every iteration the same input.
    const Time stamp = unixSeconds(1767225600);
    bench::timed(state, [&] {
        auto reply = calendar::ics::BuildReply(*ev, "attendee3@example.org", "accepted", stamp);
        benchmark::DoNotOptimize(reply);
    });
}
BENCHMARK(BM_BuildReply);

}  // namespace
