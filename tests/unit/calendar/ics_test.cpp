// The iCalendar reader and REPLY writer: line ends and folding, the first event only, times in
// their zones, the two errors, and replies that stay within 75 octets a line.
#include <gtest/gtest.h>

#include <string>

#include "calendar/ics/ics.hpp"
#include "config/zone.hpp"
#include "util/text.hpp"

namespace qv::calendar::ics::ics_test {
namespace {

// An unknown name fails the test but still returns UTC, so the test goes on to its other checks
// without dereferencing null.
const config::Zone& zone(const char* name) {
    const config::Zone* z = config::LocateZone(name);
    EXPECT_NE(z, nullptr) << name;
    return z ? *z : config::UTCZone();
}

std::string at(Time t) { return formatRFC3339(t); }

// For text that should parse. A refusal is recorded as a failure and gives an empty Event, so the
// caller's checks can still run. floating is the zone for times that name none, and method takes
// precedence over the METHOD in the text. Text that should be refused goes to ParseCalendar
// directly.
Event parse(std::string_view text, std::string_view method = "", const char* floating = "UTC") {
    auto ev = ParseCalendar(text, method, zone(floating));
    EXPECT_TRUE(ev.ok()) << (ev.ok() ? "" : ev.error().message);
    return ev.ok() ? *ev : Event{};
}

// The line end follows each line, the last one included.
std::string lines(std::initializer_list<std::string_view> ls, std::string_view eol = "\r\n") {
    std::string out;
    for (auto l : ls) {
        out += l;
        out += eol;
    }
    return out;
}

// Shared by several tests, so a change here reaches all of them. It gathers the awkward forms in
// one invitation: escaped characters, a quoted name containing separators, an attendee without an
// address, a Windows zone name beside an IANA one, and an alarm nested in the event.
const std::string kInvite = lines({
    "BEGIN:VCALENDAR",
    "METHOD:REQUEST",
    "BEGIN:VEVENT",
    "UID:abc-123@example.org",
    "SEQUENCE:2",
    "SUMMARY:Plan\\, review\\; ship\\nsoon",
    "LOCATION:Room 4",
    "DESCRIPTION:Agenda",
    "ORGANIZER;CN=\"Ann; Lead: Ops\":mailto:Ann@Example.org",
    "ATTENDEE;CN=Bob;ROLE=REQ-PARTICIPANT;PARTSTAT=needs-action:MAILTO:bob@example.org",
    "ATTENDEE;CN=Nobody:mailto:",
    "DTSTART;TZID=W. Europe Standard Time:20250301T090000",
    "DTEND;TZID=Europe/Berlin:20250301T100000",
    "STATUS:confirmed",
    "RRULE:FREQ=WEEKLY;COUNT=3",
    "BEGIN:VALARM",
    "DESCRIPTION:Reminder",
    "END:VALARM",
    "END:VEVENT",
    "END:VCALENDAR",
});

TEST(ParseCalendar, ReadsTheFirstEventsProperties) {
    Event ev = parse(kInvite);
    EXPECT_EQ(ev.Method, "REQUEST");
    EXPECT_EQ(ev.UID, "abc-123@example.org");
    EXPECT_EQ(ev.Sequence, 2);
    EXPECT_EQ(ev.Summary, "Plan, review; ship\nsoon");
    EXPECT_EQ(ev.Location, "Room 4");
    EXPECT_EQ(ev.Description, "Agenda");  // the alarm's own description is skipped
    EXPECT_EQ(ev.OrganizerEmail, "Ann@Example.org");
    // Inside the quotes, the semicolon does not end the parameter and the colon does not start the
    // value.
    EXPECT_EQ(ev.OrganizerName, "Ann; Lead: Ops");
    ASSERT_EQ(ev.Attendees.size(), 1u);  // "mailto:" and nothing is not an attendee
    EXPECT_EQ(ev.Attendees[0].Email, "bob@example.org");
    EXPECT_EQ(ev.Attendees[0].Name, "Bob");
    EXPECT_EQ(ev.Attendees[0].Role, "REQ-PARTICIPANT");
    // Written as "needs-action" in the invitation; the reader puts it in upper case, as it does
    // with STATUS below.
    EXPECT_EQ(ev.Attendees[0].PartStat, "NEEDS-ACTION");
    EXPECT_EQ(at(ev.StartAt), "2025-03-01T08:00:00Z");  // 09:00 in Europe/Berlin
    EXPECT_EQ(at(ev.EndAt), "2025-03-01T09:00:00Z");
    EXPECT_FALSE(ev.AllDay);
    EXPECT_EQ(ev.Status, "CONFIRMED");
    EXPECT_EQ(ev.RRule, "FREQ=WEEKLY;COUNT=3");
}

TEST(ParseCalendar, LineEndsAllReadAlike) {
    const Event crlf = parse(kInvite);
    std::string lf, cr;
    // Builds two variants of the same text: dropping each CR leaves LF alone, and writing a CR in
    // place of each LF leaves CR alone.
    for (char c : kInvite) {
        if (c == '\r') continue;
        lf += c;
        cr += c == '\n' ? '\r' : c;
    }
    for (const std::string& text : {lf, cr}) {
        const Event ev = parse(text);
        EXPECT_EQ(ev.UID, crlf.UID);
        EXPECT_EQ(ev.Summary, crlf.Summary);
        EXPECT_EQ(ev.StartAt, crlf.StartAt);
        EXPECT_EQ(ev.Attendees.size(), crlf.Attendees.size());
        EXPECT_EQ(ev.Method, "REQUEST");
    }
}

TEST(ParseCalendar, ContinuationLinesDropOneSpaceOrTab) {
    // Exactly one white space character is removed from each continuation. "  title" keeps its
    // second space and "\tend" keeps none, which gives "Long" + " title" + "end".
    const Event ev = parse(lines({"BEGIN:VEVENT", "SUMMARY:Long", "  title", "\tend", "UID:u", "END:VEVENT"}));
    EXPECT_EQ(ev.Summary, "Long titleend");
    // A first line that starts with white space is an ordinary line.
    const Event first = parse(" X:1\r\nBEGIN:VEVENT\r\nUID:v\r\nEND:VEVENT");
    EXPECT_EQ(first.UID, "v");
}

TEST(ParseCalendar, MethodRules) {
    // The METHOD inside the event must be ignored, while the one between the events counts and is
    // trimmed and put in upper case. The second event has a SUMMARY that the first lacks, so
    // mixing the two would show.
    const std::string two = lines({"BEGIN:VEVENT", "UID:first", "METHOD:INSIDE", "END:VEVENT", "METHOD: cancel ",
                                   "BEGIN:VEVENT", "UID:second", "SUMMARY:x", "END:VEVENT"});
    Event ev = parse(two);
    EXPECT_EQ(ev.UID, "first");
    EXPECT_EQ(ev.Summary, "");
    EXPECT_EQ(ev.Method, "CANCEL");  // after the first event, still used
    // A method passed by the caller wins over the one in the text and is trimmed and put in upper
    // case in the same way.
    EXPECT_EQ(parse(two, "  request ").Method, "REQUEST");
    EXPECT_EQ(parse(kInvite, "publish").Method, "PUBLISH");
    EXPECT_EQ(parse(lines({"BEGIN:VEVENT", "UID:u", "END:VEVENT"})).Method, "");
}

TEST(ParseCalendar, Errors) {
    // An event that is never closed counts as no event at all. A closed one needs more than a
    // description, and a start that cannot be read does not count as a property.
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"", "no VEVENT in calendar data"},
        {lines({"BEGIN:VCALENDAR", "END:VCALENDAR"}), "no VEVENT in calendar data"},
        {lines({"BEGIN:VEVENT", "UID:u"}), "no VEVENT in calendar data"},
        {lines({"BEGIN:VEVENT", "DESCRIPTION:only", "END:VEVENT"}), "VEVENT has no usable properties"},
        {lines({"BEGIN:VEVENT", "DTSTART;VALUE=DATE:2025", "END:VEVENT"}), "VEVENT has no usable properties"},
    };
    for (const auto& c : cases) {
        auto got = ParseCalendar(c.text, "", config::UTCZone());
        ASSERT_FALSE(got.ok()) << c.text;
        EXPECT_EQ(got.error().message, c.error) << c.text;
    }
}

TEST(ParseCalendar, DatesAndTimes) {
    // A time that cannot be read stays at the zero Time, which prints as year one. An unknown TZID
    // falls back to the floating zone: 09:00 in Tokyo, nine hours ahead, is 00:00 UTC. A final Z,
    // in either case, overrides that zone, whereas a lower case t is refused. 30 February and hour
    // 25 are refused too, not carried over into the next month or day.
    struct Case {
        const char* line;
        const char* floating;
        const char* start;
        bool allDay;
    } cases[] = {
        {"DTSTART:20250301", "UTC", "2025-03-01T00:00:00Z", true},
        {"DTSTART:20250301", "America/New_York", "2025-03-01T05:00:00Z", true},  // the display zone's midnight
        {"DTSTART;VALUE=date:20250301T090000", "UTC", "2025-03-01T00:00:00Z", true},
        {"DTSTART;VALUE=DATE:2025", "UTC", "0001-01-01T00:00:00Z", false},
        {"DTSTART;TZID=W. Europe Standard Time:20250301T090000", "UTC", "2025-03-01T08:00:00Z", false},
        {"DTSTART;TZID=\"America/Chicago\":20250301T090000", "UTC", "2025-03-01T15:00:00Z", false},
        {"DTSTART;TZID=Nowhere/Special:20250301T090000", "Asia/Tokyo", "2025-03-01T00:00:00Z", false},
        {"DTSTART:20250301T090000", "Asia/Tokyo", "2025-03-01T00:00:00Z", false},  // floating
        {"DTSTART:20250301T090000z", "Asia/Tokyo", "2025-03-01T09:00:00Z", false},
        {"DTSTART:20250301T090000Z", "UTC", "2025-03-01T09:00:00Z", false},
        {"DTSTART:20250301t090000", "UTC", "0001-01-01T00:00:00Z", false},
        {"DTSTART:20250230T090000Z", "UTC", "0001-01-01T00:00:00Z", false},
        {"DTSTART:20250301T250000Z", "UTC", "0001-01-01T00:00:00Z", false},
        {"DTSTART:2025-03-01", "UTC", "0001-01-01T00:00:00Z", false},
        {"DTSTART:", "UTC", "0001-01-01T00:00:00Z", false},
    };
    for (const auto& c : cases) {
        // The UID keeps the event usable when the start cannot be read. Without it, those cases
        // would end in the "no usable properties" error before the start could be compared.
        const Event ev = parse(lines({"BEGIN:VEVENT", "UID:u", c.line, "END:VEVENT"}), "", c.floating);
        EXPECT_EQ(at(ev.StartAt), c.start) << c.line;
        EXPECT_EQ(ev.AllDay, c.allDay) << c.line;
    }
}

TEST(ParseCalendar, AddressesAndSequence) {
    // The address is accepted without "mailto:" and trimmed. A SEQUENCE that is not a number
    // leaves 0, while a negative one is kept as it is.
    const Event ev =
        parse(lines({"BEGIN:VEVENT", "UID:u", "ORGANIZER: boss@example.org ", "SEQUENCE:x", "END:VEVENT"}));
    EXPECT_EQ(ev.OrganizerEmail, "boss@example.org");
    EXPECT_EQ(ev.OrganizerName, "");
    EXPECT_EQ(ev.Sequence, 0);
    EXPECT_EQ(parse(lines({"BEGIN:VEVENT", "UID:u", "SEQUENCE: -4 ", "END:VEVENT"})).Sequence, -4);
}

TEST(UnescapeText, Escapes) {
    // Escapes are consumed from left to right, so in the last case the two backslashes become one
    // and the n after them stays a letter. A backslash at the very end, or before a character that
    // needs no escape, is kept.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},           {"a\\,b\\;c\\\\d", "a,b;c\\d"},   {"x\\ny\\Nz", "x\ny\nz"},
        {"trailing\\", "trailing\\"}, {"keep\\:colon", "keep\\:colon"}, {"\\\\n", "\\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(UnescapeText(c.in), c.out) << c.in;
}

TEST(WindowsZones, TableMapsExactNames) {
    EXPECT_EQ(windowsZoneName("W. Europe Standard Time"), "Europe/Berlin");
    EXPECT_EQ(windowsZoneName("Coordinated Universal Time"), "UTC");
    // Letter case has to match, and a name that is not in the table gives an empty string, not an
    // error.
    EXPECT_EQ(windowsZoneName("w. europe standard time"), "");
    ASSERT_NE(resolveTZID("Tokyo Standard Time"), nullptr);
    EXPECT_EQ(resolveTZID("Tokyo Standard Time")->name(), "Asia/Tokyo");
    // The TZID is taken from the calendar text, so a name shaped like a path must resolve to
    // nothing.
    EXPECT_EQ(resolveTZID("../../etc/passwd"), nullptr);
}

TEST(FoldLine, At75Octets) {
    const std::string s75(75, 'a'), s76(76, 'a');
    EXPECT_EQ(foldLine(s75), s75);
    // The space that opens a continuation counts towards its 75 octets, so each continuation holds
    // at most 74 octets of the text.
    EXPECT_EQ(foldLine(s76), std::string(75, 'a') + "\r\n a");
    // 75 + 74 + 1
    EXPECT_EQ(foldLine(std::string(150, 'b')), std::string(75, 'b') + "\r\n " + std::string(74, 'b') + "\r\n b");
}

TEST(FoldLine, NeverInsideACharacter) {
    std::string line = "SUMMARY:";
    // Pairs of two and three octets make 8 + 60 * 5 = 308. The first line is full at exactly 75,
    // with 13 pairs and an é. The second holds the space, a € and 14 pairs, which is 74; another é
    // would make 76, so the line has to end one octet short.
    for (int i = 0; i < 60; ++i) line += "\xC3\xA9\xE2\x82\xAC";  // é€
    const std::string folded = foldLine(line);
    size_t start = 0;
    std::string joined;
    // Takes the folded text apart again. Each piece must fit the limit and be valid UTF-8 by
    // itself, and removing one space from each continuation must give back the original line.
    while (start <= folded.size()) {
        size_t end = folded.find("\r\n", start);
        std::string_view piece =
            std::string_view(folded).substr(start, end == std::string::npos ? std::string::npos : end - start);
        EXPECT_LE(piece.size(), 75u);
        if (start > 0) {
            ASSERT_EQ(piece[0], ' ');
            piece.remove_prefix(1);
        }
        EXPECT_TRUE(text::isValidUTF8(piece)) << piece;
        joined += piece;
        if (end == std::string::npos) break;
        start = end + 2;
    }
    EXPECT_EQ(joined, line);
}

TEST(EscapeText, WriterEscapes) {
    // The CR LF pair becomes a single escaped line break, not two.
    EXPECT_EQ(escapeText("a\\b;c,d\r\ne"), "a\\\\b\\;c\\,d\\ne");
    // The invalid byte is replaced by U+FFFD, whose UTF-8 form is EF BF BD, so the output is valid
    // text.
    EXPECT_EQ(escapeText("bad\xFFok"), "bad\xEF\xBF\xBDok");
    EXPECT_EQ(escapeText("caf\xC3\xA9"), "caf\xC3\xA9");
}

// Counts line ends, so text after the last CR LF would not be included.
size_t countLines(const std::string& s) {
    size_t n = 0;
    for (size_t i = s.find("\r\n"); i != std::string::npos; i = s.find("\r\n", i + 2)) ++n;
    return n;
}

TEST(BuildReply, FifteenOrEighteenLines) {
    Event ev;
    ev.UID = "u-1";
    ev.Summary = "Sync";
    ev.OrganizerEmail = "boss@example.org";
    ev.StartAt = unixSeconds(1740819600);  // 2025-03-01T09:00:00Z
    const Time stamp = unixSeconds(1740000000);
    const std::string bare = BuildReply(ev, "me@example.org", "accepted", stamp);
    EXPECT_EQ(countLines(bare), 15u);
    // Comparing the whole text also pins the order of the lines. SEQUENCE is written even when it
    // is 0, while an end, a location and a recurrence id that were not set leave no line.
    EXPECT_EQ(bare, lines({"BEGIN:VCALENDAR", "METHOD:REPLY", "PRODID:-//Quorvane//Invites//EN", "VERSION:2.0",
                           "CALSCALE:GREGORIAN", "BEGIN:VEVENT",
                           "ATTENDEE;PARTSTAT=ACCEPTED;RSVP=FALSE:mailto:me@example.org",
                           "ORGANIZER:mailto:boss@example.org", "DTSTART:20250301T090000Z", "DTSTAMP:20250219T212000Z",
                           "SEQUENCE:0", "SUMMARY:Sync", "UID:u-1", "END:VEVENT", "END:VCALENDAR"}));

    // The end, the location and the recurrence id add one line each, which takes 15 to 18. The
    // organizer's name and the sequence only change lines that are already there.
    ev.EndAt = ev.StartAt + std::chrono::hours(1);
    ev.Location = "Room; 4";
    ev.RecurrenceID = "20250301T090000Z";
    ev.OrganizerName = "Ann \"the\" Lead";
    ev.Sequence = 3;
    const std::string full = BuildReply(ev, "me@example.org", "Tentative", stamp);
    EXPECT_EQ(countLines(full), 18u);
    // A quoted parameter value cannot contain double quotes, so those in the name become
    // apostrophes.
    EXPECT_NE(full.find("ORGANIZER;CN=\"Ann 'the' Lead\":mailto:boss@example.org\r\n"), std::string::npos);
    EXPECT_NE(full.find("DTEND:20250301T100000Z\r\n"), std::string::npos);
    EXPECT_NE(full.find("LOCATION:Room\\; 4\r\n"), std::string::npos);
    EXPECT_NE(full.find("RECURRENCE-ID:20250301T090000Z\r\n"), std::string::npos);
    EXPECT_NE(full.find("PARTSTAT=TENTATIVE"), std::string::npos);
    EXPECT_NE(full.find("SEQUENCE:3\r\n"), std::string::npos);
}

TEST(BuildReply, ZeroStartIsYearOneAndBreaksCannotInjectLines) {
    Event ev;
    // The UID carries a line break followed by text that would read as an attendee line of its
    // own.
    ev.UID = "u\r\nATTENDEE:mailto:evil@example.org";
    ev.OrganizerEmail = "boss@example.org";
    const std::string r = BuildReply(ev, "me@example.org", "declined", unixSeconds(0));
    // StartAt was never set. The DTSTART line is still written, with the zero time in it.
    EXPECT_NE(r.find("DTSTART:00010101T000000Z\r\n"), std::string::npos);
    EXPECT_EQ(countLines(r), 15u);
    // The search includes the CR LF in front, because the same words may still appear inside the
    // UID line, where they do no harm.
    EXPECT_EQ(r.find("\r\nATTENDEE:mailto:evil"), std::string::npos);
}

TEST(BuildReply, ParsesBackToTheSameAnswer) {
    // Sends the writer's output through the reader. The summary has a comma, a semicolon and a
    // line break, so escaping and unescaping must cancel out, and the Berlin start must come back
    // as the same instant after being written in UTC.
    Event ev = parse(kInvite);
    const std::string reply = BuildReply(ev, "bob@example.org", "declined", unixSeconds(1740000000));
    Event back = parse(reply);
    EXPECT_EQ(back.Method, "REPLY");
    EXPECT_EQ(back.UID, ev.UID);
    EXPECT_EQ(back.Summary, ev.Summary);
    EXPECT_EQ(back.StartAt, ev.StartAt);
    EXPECT_EQ(back.OrganizerName, "Ann; Lead: Ops");
    // The reply names only the person who answers, not the attendees of the invitation.
    ASSERT_EQ(back.Attendees.size(), 1u);
    EXPECT_EQ(back.Attendees[0].PartStat, "DECLINED");
}

}  // namespace
}  // namespace qv::calendar::ics::ics_test
