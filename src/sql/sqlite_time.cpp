/*
 * Reads date-time texts into times and writes times as canonical text. Reading goes in two steps:
 * the scan functions move a TimeScanner over the text and fill a DateTimeFields, then fieldsToTime
 * or fieldsToMicros checks calendar and clock through fieldsDay and subtracts the offset to reach
 * UTC. Scanning checks the shape alone, so a month 13 gets through it and is refused in the second
 * step. scanTimeArg takes a narrow set of forms and parseDeclaredTime a wider one for columns
 * declared as times; both refuse leftover text.
 */
#include "sql/sqlite_time.hpp"

#include <date/date.h>
#include <re2/re2.h>

namespace qv::sql::sqlitedb {

using namespace std::chrono;

namespace {

// A small cursor over a date-time text; each step consumes on success only.
struct TimeScanner {
    std::string_view s;
    size_t pos = 0;

    bool atEnd() const { return pos == s.size(); }
    bool lit(char c) {
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    // Takes exactly n digits; on failure neither pos nor out changes. With the 2 or 4 digits asked
    // for here, v cannot overflow.
    bool digits(size_t n, int& out) {
        if (pos + n > s.size()) return false;
        int v = 0;
        for (size_t i = pos; i < pos + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            v = v * 10 + (s[i] - '0');
        }
        out = v;
        pos += n;
        return true;
    }
    // "." or "," and one or more digits; digits past nanoseconds are dropped.
    void fraction(int64_t& nanos) {
        // A separator with no digit after it is left in place, so "12:00:00." fails the caller's
        // end check.
        if (pos + 1 >= s.size() || (s[pos] != '.' && s[pos] != ',') || s[pos + 1] < '0' || s[pos + 1] > '9') return;
        ++pos;
        // The worth of the first digit: .5 adds 5 * 100000000 = 500000000, and .12 adds 100000000
        // + 20000000. After nine digits it is 0, so further digits are passed over without effect.
        int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
    }
    // ±hh:mm (colon) or ±hhmm; returns the offset east of UTC in minutes.
    bool offset(bool colon, int& minutesEast) {
        size_t save = pos;
        if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
        const int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int h = 0, m = 0;
        if (!digits(2, h) || (colon && !lit(':')) || !digits(2, m) || h > 23 || m > 59) {
            pos = save;
            return false;
        }
        // +0530 gives 5 * 60 + 30 = 330, and -03:30 gives -210.
        minutesEast = sign * (h * 60 + m);
        return true;
    }
};

struct DateTimeFields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int64_t nanos = 0;
    int offsetMinutes = 0;
};

// A failure partway leaves the cursor moved and some fields set, so callers must give up or begin
// again with a fresh scanner and fields.
bool scanDate(TimeScanner& sc, DateTimeFields& f) {
    return sc.digits(4, f.year) && sc.lit('-') && sc.digits(2, f.month) && sc.lit('-') && sc.digits(2, f.day);
}

// hh:mm, then :ss and a fraction when `seconds` is set.
bool scanClock(TimeScanner& sc, DateTimeFields& f, bool seconds) {
    if (!sc.digits(2, f.hour) || !sc.lit(':') || !sc.digits(2, f.minute)) return false;
    if (!seconds) return true;
    if (!sc.lit(':') || !sc.digits(2, f.second)) return false;
    sc.fraction(f.nanos);
    return true;
}

// The fields' day, when the date and the clock are valid.
std::optional<date::sys_days> fieldsDay(const DateTimeFields& f) {
    const date::year_month_day ymd{date::year{f.year}, date::month{static_cast<unsigned>(f.month)},
                                   date::day{static_cast<unsigned>(f.day)}};
    // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not. Second 60
    // is refused, so a leap second is no valid time.
    if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
    return date::sys_days{ymd};
}

std::optional<NanoTime> fieldsToTime(const DateTimeFields& f) {
    const auto day = fieldsDay(f);
    if (!day) return std::nullopt;
    // An offset east is subtracted: 12:00 at +05:30 is 06:30 UTC.
    return NanoTime{day->time_since_epoch()} + hours{f.hour} + minutes{f.minute} + seconds{f.second} +
           nanoseconds{f.nanos} - minutes{f.offsetMinutes};
}

// Nanoseconds reach only the years 1678 to 2261; microseconds cover the zero time (year 1).
std::optional<Time> fieldsToMicros(const DateTimeFields& f) {
    const auto day = fieldsDay(f);
    if (!day) return std::nullopt;
    // The fraction is cut, not rounded: 123456789 ns become 123456 µs.
    return Time{day->time_since_epoch()} + hours{f.hour} + minutes{f.minute} + seconds{f.second} +
           floor<microseconds>(nanoseconds{f.nanos}) - minutes{f.offsetMinutes};
}

// "date time[.frac] ±hhmm ZONE": the SQLite library's own long form of a time.
bool scanLongForm(std::string_view text, DateTimeFields& f) {
    TimeScanner sc{text};
    // The last atEnd refuses a missing zone name. In 2024-05-01 12:00:00.5 +0000 UTC the numeric
    // offset alone sets the time; the name is checked for its characters and then ignored.
    if (!scanDate(sc, f) || !sc.lit(' ') || !scanClock(sc, f, true) || !sc.lit(' ') ||
        !sc.offset(false, f.offsetMinutes) || !sc.lit(' ') || sc.atEnd())
        return false;
    for (; !sc.atEnd(); ++sc.pos) {
        const char c = text[sc.pos];
        const bool zoneChar =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-';
        if (!zoneChar) return false;
    }
    return true;
}

// date T time (Z | ±hh:mm); date blank time; date T time — each with an optional fraction.
bool scanTimeArg(std::string_view text, DateTimeFields& f) {
    TimeScanner sc{text};
    if (!scanDate(sc, f)) return false;
    const bool tee = sc.lit('T');
    if (!tee && !sc.lit(' ')) return false;
    if (!scanClock(sc, f, true)) return false;
    // Only the T form may carry Z or an offset: 2024-05-01 12:00:00Z is refused, because the blank
    // form must end after its fraction. With neither, offsetMinutes stays 0, which is UTC.
    if (tee && !sc.atEnd() && !sc.lit('Z') && !sc.offset(true, f.offsetMinutes)) return false;
    return sc.atEnd();
}

const RE2& timePrefixPattern() {
    static const RE2 re = [] {
        RE2::Options o;
        o.set_encoding(RE2::Options::EncodingLatin1);
        // Checks digits and separators only: 9999-99-99 99:99:99 matches, and the calendar check
        // turns it down later.
        return RE2(R"(^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2})", o);
    }();
    return re;
}

}  // namespace

std::string canonicalTimeText(Time t) { return formatRFC3339(t); }

std::vector<Value> normalizeArgs(std::span<const Value> args) {
    std::vector<Value> out;
    out.reserve(args.size());
    for (const Value& v : args) {
        if (const Time* t = v.asTime()) {
            out.emplace_back(canonicalTimeText(*t));
        } else if (v.kind() == Value::Kind::Text && !v.asText()) {
            out.emplace_back(std::string(v.textView()));  // borrowed text outlives the call
        } else {
            out.push_back(v);
        }
    }
    return out;
}

bool looksLikeTime(std::string_view text) {
    if (text.size() < 19) return false;
    // The pattern is exactly 19 bytes long and anchored: its prefix decides.
    const std::string_view head = text.substr(0, 19);
    return RE2::PartialMatch(re2::StringPiece(head.data(), head.size()), timePrefixPattern());
}

std::optional<NanoTime> parseTimeArgNanos(std::string_view text) {
    DateTimeFields f;
    if (!scanTimeArg(text, f)) return std::nullopt;
    return fieldsToTime(f);
}

std::optional<Time> parseTimeArgText(std::string_view text) {
    DateTimeFields f;
    if (!scanTimeArg(text, f)) return std::nullopt;
    return fieldsToMicros(f);
}

std::optional<Time> parseTimeArg(const Value& v) {
    const std::string* s = v.asText();
    return s ? parseTimeArgText(*s) : std::nullopt;
}

std::optional<Time> parseDeclaredTime(std::string_view text) {
    // Tried before the Z is cut, since a zone name may itself end in Z. It scans into its own
    // fields, as a failed attempt can leave a value in nanos, to which fraction adds.
    if (DateTimeFields lf; scanLongForm(text, lf)) return fieldsToMicros(lf);
    if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
    TimeScanner sc{text};
    DateTimeFields f;
    if (!scanDate(sc, f)) return std::nullopt;
    if (sc.atEnd()) return fieldsToMicros(f);
    if (!sc.lit(' ') && !sc.lit('T')) return std::nullopt;
    // Without seconds, so that 2024-05-01 12:30 can end here. Whatever follows must begin with
    // :ss, so an offset right after the minutes is refused.
    if (!scanClock(sc, f, false)) return std::nullopt;
    if (sc.atEnd()) return fieldsToMicros(f);
    if (!sc.lit(':') || !sc.digits(2, f.second)) return std::nullopt;
    sc.fraction(f.nanos);
    if (!sc.atEnd() && !sc.offset(true, f.offsetMinutes)) return std::nullopt;
    if (!sc.atEnd()) return std::nullopt;
    return fieldsToMicros(f);
}

}  // namespace qv::sql::sqlitedb
