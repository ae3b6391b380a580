/*
 * Reads a mail date from left to right and turns it into a point in UTC. parseMailDate drives one
 * DateScanner through day name, day, month, year, time, zone and comments, in that order; the
 * scanner holds the position that each step moves on, and readZone continues on the same one. When
 * a required part is missing or malformed the whole parse ends with nullopt, so nothing has to
 * restore the position after a failure.
 */
#include "mail/spam/mail_date.hpp"

#include <array>
#include <chrono>

#include "util/text.hpp"

namespace qv::mail {

namespace {

// A cursor over text it does not own: the views from word() point into that same text, which must
// outlive both.
class DateScanner {
public:
    explicit DateScanner(std::string_view s) : s_(s) {}

    bool atEnd() const { return i_ >= s_.size(); }
    // The NUL at the end lets callers compare the next character without a separate end check.
    char peek() const { return atEnd() ? '\0' : s_[i_]; }
    void skipSpace() {
        while (!atEnd() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
    }
    bool lit(char c) {
        if (peek() != c) return false;
        ++i_;
        return true;
    }
    // 1..maxLen digits; the count read goes to `len`.
    bool number(int maxLen, int& out, int& len) {
        // The callers ask for four digits at most, so out cannot overflow. "123" with maxLen 2
        // stops before the 3 and fails.
        out = 0;
        len = 0;
        while (!atEnd() && len < maxLen && s_[i_] >= '0' && s_[i_] <= '9') {
            out = out * 10 + (s_[i_] - '0');
            ++i_;
            ++len;
        }
        // More digits than allowed is no number of this field.
        if (!atEnd() && s_[i_] >= '0' && s_[i_] <= '9') return false;
        return len > 0;
    }
    std::string_view word() {
        const size_t start = i_;
        while (!atEnd() && ((s_[i_] >= 'a' && s_[i_] <= 'z') || (s_[i_] >= 'A' && s_[i_] <= 'Z'))) ++i_;
        return s_.substr(start, i_ - start);
    }
    // A parenthesised comment, nesting allowed.
    bool comment() {
        if (!lit('(')) return false;
        int depth = 1;
        while (!atEnd() && depth > 0) {
            // A backslash takes the next character with it, so an escaped parenthesis leaves the
            // depth alone. Text that ends inside the comment leaves depth above zero and fails.
            const char c = s_[i_++];
            if (c == '\\' && !atEnd()) ++i_;
            else if (c == '(') ++depth;
            else if (c == ')') --depth;
        }
        return depth == 0;
    }
    size_t pos() const { return i_; }
    void reset(size_t p) { i_ = p; }

private:
    std::string_view s_;
    size_t i_ = 0;
};

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

// The names are lower case because readZone lower-cases the word before comparing; the hours count
// east of UTC, so the American zones are negative.
struct NamedZone {
    std::string_view name;
    int hours;
};
constexpr std::array<NamedZone, 11> kZones = {{{"ut", 0},
                                               {"gmt", 0},
                                               {"utc", 0},
                                               {"est", -5},
                                               {"edt", -4},
                                               {"cst", -6},
                                               {"cdt", -5},
                                               {"mst", -7},
                                               {"mdt", -6},
                                               {"pst", -8},
                                               {"pdt", -7}}};

// Offset east of UTC in minutes, or nullopt when the zone is not one we read.
std::optional<int> readZone(DateScanner& sc) {
    const char c = sc.peek();
    if (c == '+' || c == '-') {
        sc.lit(c);
        int v = 0, len = 0;
        // All four digits are required. "-0730" gives v = 730, hh = 7 and mm = 30, hence -450
        // minutes.
        if (!sc.number(4, v, len) || len != 4) return std::nullopt;
        const int hh = v / 100, mm = v % 100;
        if (mm > 59) return std::nullopt;
        const int off = hh * 60 + mm;
        return c == '-' ? -off : off;
    }
    const std::string name = text::toLowerASCII(sc.word());
    if (name.empty()) return std::nullopt;
    for (const auto& z : kZones) {
        if (z.name == name) return z.hours * 60;
    }
    // Obsolete military zones are unreliable in practice; RFC 5322 reads them as -0000.
    if (name.size() == 1 && name != "j") return 0;
    return std::nullopt;
}

}  // namespace

std::optional<Time> parseMailDate(std::string_view s) {
    using namespace std::chrono;
    DateScanner sc(s);
    sc.skipSpace();

    // Optional day name, with or without its comma.
    const size_t start = sc.pos();
    const std::string_view dayName = sc.word();
    if (!dayName.empty()) {
        // Any three letters pass as a day name; whether they fit the date is not checked.
        if (dayName.size() != 3) return std::nullopt;
        sc.skipSpace();
        sc.lit(',');
        sc.skipSpace();
    } else {
        sc.reset(start);
    }

    int d = 0, len = 0;
    if (!sc.number(2, d, len)) return std::nullopt;
    sc.skipSpace();
    const std::string mon = text::toLowerASCII(sc.word());
    int mo = 0;
    for (size_t i = 0; i < kMonths.size(); ++i) {
        if (kMonths[i] == mon) mo = static_cast<int>(i) + 1;
    }
    if (mo == 0) return std::nullopt;
    sc.skipSpace();
    int y = 0;
    if (!sc.number(4, y, len) || len == 1) return std::nullopt;
    // So 49 becomes 2049, 50 becomes 1950 and the three-digit 107 becomes 2007.
    if (len == 2) y += y >= 50 ? 1900 : 2000;
    else if (len == 3) y += 1900;
    sc.skipSpace();

    int hh = 0, mi = 0, ss = 0;
    // The hour may have one digit but the minute needs two: len holds the digit count of the
    // number read last.
    if (!sc.number(2, hh, len) || !sc.lit(':') || !sc.number(2, mi, len) || len != 2) return std::nullopt;
    if (sc.lit(':')) {
        if (!sc.number(2, ss, len) || len != 2) return std::nullopt;
    }
    // Second 60 admits a leap second; the sum below carries it into the next minute.
    if (hh > 23 || mi > 59 || ss > 60) return std::nullopt;
    sc.skipSpace();

    // A text without a zone is taken as UTC.
    int offset = 0;
    if (!sc.atEnd() && sc.peek() != '(') {
        auto z = readZone(sc);
        if (!z) return std::nullopt;
        offset = *z;
        sc.skipSpace();
    }
    while (sc.peek() == '(') {
        if (!sc.comment()) return std::nullopt;
        sc.skipSpace();
    }
    if (!sc.atEnd()) return std::nullopt;

    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // The day is first held against its month here: day 0, 31 Apr, or 29 Feb outside a leap year
    // fails.
    if (!ymd.ok()) return std::nullopt;
    // The offset counts east of UTC and is therefore subtracted: 15:04:05 -0700 has offset -420
    // and becomes 22:04:05 UTC.
    const Time t = Time{sys_days{ymd}.time_since_epoch()} + hours{hh} + minutes{mi} + seconds{ss} - minutes{offset};
    // A zone can carry the first or last year over into one no four-digit text holds.
    if (t < Time{sys_days{year{1} / January / 1}.time_since_epoch()} ||
        t >= Time{sys_days{year{10000} / January / 1}.time_since_epoch()})
        return std::nullopt;
    return t;
}

}  // namespace qv::mail
