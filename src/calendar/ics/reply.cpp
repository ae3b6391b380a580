/*
 * Writes the METHOD:REPLY calendar that answers an invitation. BuildReply puts the lines out in
 * order through addLine, which folds each one and adds the CR LF. Free text passes escapeText
 * first and echoed values oneLine, so that no value brings a line break of its own into the
 * output. Times are written in UTC by icsDateTime.
 */
#include <date/date.h>
#include <fmt/format.h>

#include "calendar/ics/ics.hpp"
#include "util/text.hpp"

namespace qv::calendar::ics {

namespace {

constexpr size_t kFoldOctets = 75;

// Addresses, the UID and the recurrence id go out unescaped, as RFC 5546 wants them echoed; a
// line break inside one would start a property of the sender's choosing, so those are dropped.
std::string oneLine(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

void addLine(std::string& out, std::string_view line) {
    out += foldLine(line);
    out += "\r\n";
}

}  // namespace

// CR is dropped and LF becomes an escaped n, so CR LF gives one escaped break. An invalid byte is
// replaced alone and reading resumes at the next byte, so the rest of the text survives.
std::string escapeText(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size();) {
        const size_t n = text::utf8SequenceLength(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        switch (const char c = s[i++]) {
            case '\\':
                out += "\\\\";
                break;
            case ';':
                out += "\\;";
                break;
            case ',':
                out += "\\,";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The first piece takes up to 75 octets, later ones 74, as their leading space counts too: a line
// of 200 ASCII characters is cut into 75, 74 and 51.
std::string foldLine(std::string_view line) {
    if (line.size() <= kFoldOctets) return std::string(line);
    std::string out;
    out.reserve(line.size() + line.size() / 37 + 3);
    size_t limit = kFoldOctets;
    bool first = true;
    while (!line.empty()) {
        size_t cut = std::min(limit, line.size());
        if (cut < line.size()) {
            // If the byte after the cut continues a character, the cut moves back to that
            // character's first byte: a two-byte character at 74 and 75 moves it from 75 to 74.
            // When back reaches 0 the old cut stays, as an empty piece would loop forever.
            size_t back = cut;
            while (back > 0 && (static_cast<unsigned char>(line[back]) & 0xC0) == 0x80) --back;
            if (back > 0) cut = back;
        }
        if (!first) out += "\r\n ";
        out.append(line.substr(0, cut));
        line.remove_prefix(cut);
        first = false;
        limit = kFoldOctets - 1;
    }
    return out;
}

std::string icsDateTime(Time t) {
    // Floor, not truncation, keeps times before 1970 on the right day: one second before the epoch
    // is 19691231T235959Z.
    const auto day = std::chrono::floor<date::days>(t);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(t - day)};
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

std::string BuildReply(const Event& ev, std::string_view attendee, std::string_view partStat, Time stamp) {
    std::string out;
    out.reserve(512 + ev.Summary.size() + ev.Location.size());
    addLine(out, "BEGIN:VCALENDAR");
    addLine(out, "METHOD:REPLY");
    addLine(out, "PRODID:-//Quorvane//Invites//EN");
    addLine(out, "VERSION:2.0");
    addLine(out, "CALSCALE:GREGORIAN");
    addLine(out, "BEGIN:VEVENT");
    addLine(out,
            "ATTENDEE;PARTSTAT=" + oneLine(text::toUpperASCII(partStat)) + ";RSVP=FALSE:mailto:" + oneLine(attendee));
    std::string organizer = "ORGANIZER";
    if (!ev.OrganizerName.empty()) {
        std::string name = oneLine(ev.OrganizerName);
        // The name stands in double quotes, where one of its own would end the parameter early.
        for (char& c : name)
            if (c == '"') c = '\'';
        organizer += ";CN=\"" + name + "\"";
    }
    addLine(out, organizer + ":mailto:" + oneLine(ev.OrganizerEmail));
    addLine(out, "DTSTART:" + icsDateTime(ev.StartAt));
    if (!isZero(ev.EndAt)) addLine(out, "DTEND:" + icsDateTime(ev.EndAt));
    addLine(out, "DTSTAMP:" + icsDateTime(stamp));
    addLine(out, "SEQUENCE:" + std::to_string(ev.Sequence));
    addLine(out, "SUMMARY:" + escapeText(ev.Summary));
    if (!ev.Location.empty()) addLine(out, "LOCATION:" + escapeText(ev.Location));
    addLine(out, "UID:" + oneLine(ev.UID));
    if (!ev.RecurrenceID.empty()) addLine(out, "RECURRENCE-ID:" + oneLine(ev.RecurrenceID));
    addLine(out, "END:VEVENT");
    addLine(out, "END:VCALENDAR");
    return out;
}

}  // namespace qv::calendar::ics
