/*
 * Turns calendar text into an Event in one forward pass. LineReader joins folded lines,
 * parseProperty splits each into name, parameters and value, and ParseCalendar tracks which block
 * it is in, handing the lines of the first VEVENT to apply, which fills the fields. Times go
 * through parseDT, which picks UTC, a named zone or the caller's floating zone.
 */
#include <date/date.h>

#include <optional>
#include <utility>

#include "calendar/ics/ics.hpp"
#include "config/zone.hpp"
#include "util/text.hpp"

namespace qv::calendar::ics {

namespace {

using namespace std::chrono;

// Logical lines of a calendar text, one at a time: CR LF, LF and lone CR all end a line, and a
// line starting with one space or tab continues the one before (that character dropped). Each
// byte is looked at once.
class LineReader {
public:
    // Reads one line ahead, since next can tell that a logical line is over only by seeing the
    // line after it.
    explicit LineReader(std::string_view text) : text_(text) { havePending_ = physical(pending_); }

    // Only the first blank of a continuation goes: "SUMMARY:Team" followed by "  call" (two
    // spaces) gives "SUMMARY:Team call".
    bool next(std::string& out) {
        if (!havePending_) return false;
        out.assign(pending_);
        std::string_view line;
        while ((havePending_ = physical(line))) {
            if (line.empty() || (line[0] != ' ' && line[0] != '\t')) break;
            out.append(line.substr(1));
        }
        pending_ = line;
        return true;
    }

private:
    bool physical(std::string_view& out) {
        if (ended_) return false;
        const size_t end = text_.find_first_of("\r\n", pos_);
        if (end == std::string_view::npos) {
            out = text_.substr(pos_);
            ended_ = true;
            return true;
        }
        out = text_.substr(pos_, end - pos_);
        // CR LF counts as one break: in "a\r\nb" the break is at 1 and pos_ becomes 3. Stepping by
        // 1 would put an empty line between, and a continuation would be joined to that instead.
        pos_ = end + ((text_[end] == '\r' && end + 1 < text_.size() && text_[end + 1] == '\n') ? 2 : 1);
        return true;
    }

    std::string_view text_;
    size_t pos_ = 0;
    bool ended_ = false;
    bool havePending_ = false;
    std::string_view pending_;
};

struct Property {
    std::string name;
    std::vector<std::pair<std::string, std::string>> params;
    // Points into the line given to parseProperty. ParseCalendar reuses that buffer for the next
    // line, so whatever must last longer is copied out, as apply does.
    std::string_view value;

    // Searches from the back, so the last of a repeated parameter wins. Names are stored
    // upper-cased, so key must be upper-case; a missing parameter and an empty one look the same.
    std::string param(std::string_view key) const {
        for (auto it = params.rbegin(); it != params.rend(); ++it)
            if (it->first == key) return it->second;
        return {};
    }
};

std::string stripQuotes(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

void addParam(Property& p, const std::string& piece) {
    const size_t eq = piece.find('=');
    if (eq == std::string::npos) return;
    p.params.emplace_back(text::toUpperASCII(text::trimSpace(piece.substr(0, eq))),
                          stripQuotes(text::trimSpace(piece.substr(eq + 1))));
}

// One content line: NAME;KEY=value;...:value. Quotes guard colons and semicolons in parameters
// and are dropped from them.
Property parseProperty(std::string_view line) {
    // Two passes with the same quote rule: the first finds the colon that ends the parameters, the
    // second cuts what stands before it at semicolons. ATTENDEE;CN="A:B;C":mailto:x gives the name
    // ATTENDEE, CN as A:B;C and the value mailto:x.
    Property p;
    bool quoted = false;
    size_t colon = std::string_view::npos;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        else if (line[i] == ':' && !quoted) {
            colon = i;
            break;
        }
    }
    // No colon outside quotes, as in a blank line or after an unclosed quote: the whole line
    // becomes the name and the value stays empty.
    if (colon == std::string_view::npos) {
        p.name = text::toUpperASCII(text::trimSpace(line));
        return p;
    }
    p.value = line.substr(colon + 1);
    std::string piece;
    bool first = true;
    quoted = false;
    auto flush = [&] {
        if (first) p.name = text::toUpperASCII(text::trimSpace(piece));
        else addParam(p, piece);
        first = false;
        piece.clear();
    };
    for (size_t i = 0; i < colon; ++i) {
        const char c = line[i];
        if (c == '"') quoted = !quoted;
        else if (c == ';' && !quoted) flush();
        else piece += c;
    }
    // The last piece has no semicolon after it; without this call SUMMARY:x would get no name.
    flush();
    return p;
}

struct Address {
    std::string email, name;
};

Address parseAddressValue(const Property& p) {
    Address a;
    a.name = p.param("CN");
    if (p.value.size() >= 7 && text::equalFoldASCII(p.value.substr(0, 7), "mailto:"))
        a.email = text::trimSpace(p.value.substr(7));
    else a.email = text::trimSpace(p.value);
    return a;
}

// YYYYMMDD at the start of s as midnight of that day, its UTC fields the reading.
std::optional<Time> dateAt(std::string_view s) {
    auto y = text::fixedDigits(s, 0, 4), m = text::fixedDigits(s, 4, 2), d = text::fixedDigits(s, 6, 2);
    if (!y || !m || !d) return std::nullopt;
    const date::year_month_day ymd{date::year{*y}, date::month(static_cast<unsigned>(*m)),
                                   date::day(static_cast<unsigned>(*d))};
    // Digits alone do not make a date: 20250230 passes the checks above and fails here.
    if (!ymd.ok()) return std::nullopt;
    return Time{date::sys_days(ymd).time_since_epoch()};
}

// Exactly YYYYMMDDTHHMMSS (15 characters), as a wall-clock reading.
std::optional<Time> dateTime(std::string_view s) {
    if (s.size() != 15 || s[8] != 'T') return std::nullopt;
    auto day = dateAt(s);
    auto h = text::fixedDigits(s, 9, 2), mi = text::fixedDigits(s, 11, 2), sec = text::fixedDigits(s, 13, 2);
    if (!day || !h || !mi || !sec || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;
    return *day + hours(*h) + minutes(*mi) + seconds(*sec);
}

struct DT {
    Time at;
    bool allDay = false;
};

// The order of the tests decides the reading: date, then UTC, then wall-clock time in a zone. With
// VALUE=DATE even 20250301T090000 is the all-day date 20250301, and eight bare digits are a date
// without it. A trailing Z makes the reading the instant itself, whatever TZID says.
std::optional<DT> parseDT(const Property& p, const config::Zone& floating) {
    const std::string v = text::trimSpace(p.value);
    if (v.empty()) return std::nullopt;
    const bool allDigits8 = v.size() == 8 && text::fixedDigits(v, 0, 8).has_value();
    if (text::equalFoldASCII(p.param("VALUE"), "DATE") || allDigits8) {
        auto day = dateAt(v);  // characters after the eighth are ignored
        if (!day) return std::nullopt;
        return DT{floating.fromLocal(*day), true};
    }
    const std::string upper = text::toUpperASCII(v);
    if (!upper.empty() && upper.back() == 'Z') {
        auto wall = dateTime(std::string_view(upper).substr(0, upper.size() - 1));
        if (!wall) return std::nullopt;
        return DT{*wall, false};
    }
    auto wall = dateTime(v);
    if (!wall) return std::nullopt;
    const config::Zone* zone = nullptr;
    if (const std::string tzid = p.param("TZID"); !tzid.empty()) zone = resolveTZID(tzid);
    return DT{(zone ? *zone : floating).fromLocal(*wall), false};
}

// A repeated property overwrites the earlier value, while ATTENDEE adds to the list. An unreadable
// DTSTART or DTEND leaves the field as it was; an unreadable SEQUENCE sets 0.
void apply(Event& ev, const Property& p, const config::Zone& floating) {
    const std::string& n = p.name;
    if (n == "UID") ev.UID = text::trimSpace(p.value);
    else if (n == "SEQUENCE") ev.Sequence = text::parseInt64(text::trimSpace(p.value)).value_or(0);
    else if (n == "RECURRENCE-ID") ev.RecurrenceID = text::trimSpace(p.value);
    else if (n == "SUMMARY") ev.Summary = UnescapeText(p.value);
    else if (n == "DESCRIPTION") ev.Description = UnescapeText(p.value);
    else if (n == "LOCATION") ev.Location = UnescapeText(p.value);
    else if (n == "STATUS") ev.Status = text::toUpperASCII(text::trimSpace(p.value));
    else if (n == "RRULE") ev.RRule = text::trimSpace(p.value);
    else if (n == "DTSTART") {
        if (auto dt = parseDT(p, floating)) {
            ev.StartAt = dt->at;
            ev.AllDay = dt->allDay;
        }
    } else if (n == "DTEND") {
        if (auto dt = parseDT(p, floating)) ev.EndAt = dt->at;
    } else if (n == "ORGANIZER") {
        Address a = parseAddressValue(p);
        ev.OrganizerEmail = std::move(a.email);
        ev.OrganizerName = std::move(a.name);
    } else if (n == "ATTENDEE") {
        Address a = parseAddressValue(p);
        if (a.email.empty()) return;
        ev.Attendees.push_back(
            Attendee{std::move(a.email), std::move(a.name), p.param("ROLE"), text::toUpperASCII(p.param("PARTSTAT"))});
    }
}

// The zone lookup remembers every name it is asked for, so only names of the zone database's
// form go to it: mail could otherwise grow that memory with made-up TZIDs.
bool looksLikeZoneName(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                        c == '_' || c == '-' || c == '+';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

Result<Event> ParseCalendar(std::string_view text, std::string_view method) {
    return ParseCalendar(text, method, config::DisplayZone());
}

Result<Event> ParseCalendar(std::string_view calText, std::string_view methodArg, const config::Zone& floating) {
    // Kept apart from ev until the end, because BEGIN:VEVENT replaces ev whole.
    std::string method = text::toUpperASCII(text::trimSpace(methodArg));
    Event ev;
    bool inEvent = false, inAlarm = false, done = false;
    LineReader lines(calText);
    std::string line;
    while (lines.next(line)) {
        const Property p = parseProperty(line);
        if (p.name == "BEGIN" || p.name == "END") {
            const std::string what = text::toUpperASCII(text::trimSpace(p.value));
            const bool begin = p.name == "BEGIN";
            if (what == "VEVENT") {
                if (begin) {
                    // Once the first event has ended, later ones neither reset ev nor reach apply.
                    if (!done) ev = Event{};
                    inEvent = true;
                } else {
                    done = true;
                    inEvent = false;
                }
            } else if (what == "VALARM") {
                // An alarm can carry its own DESCRIPTION and ATTENDEE lines, which would otherwise
                // overwrite or add to the event's.
                inAlarm = begin ? inEvent : false;
            }
            continue;
        }
        if (p.name == "METHOD") {
            // Reading goes on past the event, so a METHOD line after END:VEVENT still counts if
            // none came before.
            if (!inEvent && method.empty()) method = text::toUpperASCII(text::trimSpace(p.value));
            continue;
        }
        // Being inside an event is required, which keeps the DTSTART and RRULE lines of a
        // VTIMEZONE block out of ev.
        if (inEvent && !inAlarm && !done) apply(ev, p, floating);
    }
    if (!done) return Error("no VEVENT in calendar data");
    if (ev.UID.empty() && ev.Summary.empty() && isZero(ev.StartAt)) return Error("VEVENT has no usable properties");
    ev.Method = std::move(method);
    return ev;
}

std::string UnescapeText(std::string_view s) {
    if (s.find('\\') == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Both characters are taken at once, so of two backslashes and an n the pair gives one
        // backslash and the n stays a letter. A backslash at the very end has no partner and is
        // copied.
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char c = s[i + 1];
            if (c == ',' || c == ';' || c == '\\') {
                out += c;
                ++i;
                continue;
            }
            if (c == 'n' || c == 'N') {
                out += '\n';
                ++i;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Names with spaces, such as "Tokyo Standard Time", fail the form check and go straight to the
// Windows table. The second lookup needs no such check, as its names come from that fixed table.
const config::Zone* resolveTZID(std::string_view tzid) {
    if (looksLikeZoneName(tzid)) {
        if (const config::Zone* z = config::LocateZone(tzid)) return z;
    }
    if (std::string_view mapped = windowsZoneName(tzid); !mapped.empty()) return config::LocateZone(mapped);
    return nullptr;
}

}  // namespace qv::calendar::ics
