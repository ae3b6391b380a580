/*
 * Shows a cell's raw number text the way a spreadsheet number format code would. FormatNumber
 * parses the text, splits the code into sections, picks one by the value's sign, cuts it into
 * tokens and passes them to the date or the number formatter; values or codes these do not render
 * fall back to FormatGeneral. The steps lean on each other: splitSections leaves quotes and
 * backslashes in place because tokenize is what resolves them, and isDateCode works on tokens so
 * that quoted letters do not count as date codes. Nothing is kept between calls.
 */
#include "importers/numfmt.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qv::importers {

namespace {

bool parseDouble(std::string_view s, double& out) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (s.empty()) return false;
    // from_chars does not accept a leading plus sign, so it is removed first.
    if (s.front() == '+') s.remove_prefix(1);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be used up: "12 kg" is no number. Infinity and NaN, which from_chars
    // does accept, are refused as well.
    return ec == std::errc() && p == s.data() + s.size() && std::isfinite(out);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Sections split at ";" outside quotes, escapes and brackets.
std::vector<std::string> splitSections(std::string_view code) {
    // Starts with one section, so even an empty code yields an element and sections[0] exists.
    std::vector<std::string> out(1);
    bool quoted = false;
    int bracket = 0;
    for (size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (quoted) {
            if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '\\' && i + 1 < code.size()) {
            // The backslash is copied along with its character: here it keeps an escaped ";" or
            // quote from having an effect, and tokenize needs it to do the same again.
            out.back() += c;
            out.back() += code[++i];
            continue;
        } else if (c == '[') {
            ++bracket;
        } else if (c == ']') {
            // Held at zero: a stray "]" taking the count below it would stop later semicolons from
            // splitting.
            bracket = bracket > 0 ? bracket - 1 : 0;
        } else if (c == ';' && bracket == 0) {
            out.emplace_back();
            continue;
        }
        out.back() += c;
    }
    return out;
}

// One piece of a section: a literal, or a code letter run, or a bracket tag.
struct Token {
    // A Code token holds exactly one character, so readers take text[0] and gather equal
    // neighbours themselves. Literal and Bracket texts may be empty.
    enum Kind { Literal, Code, Bracket } kind;
    std::string text;
};

std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> out;
    // Joins neighbouring literals into one token.
    auto literal = [&](std::string t) {
        if (!out.empty() && out.back().kind == Token::Literal) out.back().text += t;
        else out.push_back({Token::Literal, std::move(t)});
    };
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            const size_t end = s.find('"', i + 1);
            literal(std::string(s.substr(i + 1, (end == std::string_view::npos ? s.size() : end) - i - 1)));
            // Stops on the closing quote, which the loop's own step then passes. An unclosed quote
            // takes the rest of the section as literal text.
            i = end == std::string_view::npos ? s.size() : end;
        } else if (c == '\\' && i + 1 < s.size()) {
            literal(std::string(1, s[++i]));
        } else if (c == '_' && i + 1 < s.size()) {  // the width of a character: a space
            ++i;
            literal(" ");
        } else if (c == '*' && i + 1 < s.size()) {  // fill: nothing in plain text
            ++i;
        } else if (c == '[') {
            const size_t end = s.find(']', i);
            const size_t stop = end == std::string_view::npos ? s.size() : end;
            out.push_back({Token::Bracket, std::string(s.substr(i + 1, stop - i - 1))});
            i = stop;
        } else {
            out.push_back({Token::Code, std::string(1, c)});
        }
    }
    return out;
}

// What a bracket tag contributes: a currency symbol for [$€-407], elapsed units stay, colours
// and conditions nothing.
std::string bracketLiteral(const std::string& tag) {
    if (!tag.empty() && tag[0] == '$') {
        // The symbol lies between "$" and the dash. In "$€-407" the euro sign takes bytes 1 to 3
        // and the dash is at 4, so dash - 1 = 3 bytes are taken. Without a dash the rest of the
        // tag is the symbol.
        const size_t dash = tag.find('-');
        return tag.substr(1, dash == std::string::npos ? std::string::npos : dash - 1);
    }
    return {};
}

// True for one unit letter repeated, in either case: "h", "hh", "SS". The length later serves as
// the minimum width. "Red" or "h:mm" is no such tag.
bool isElapsed(const std::string& tag) {
    if (tag.empty()) return false;
    const char c = lower(tag[0]);
    if (c != 'h' && c != 'm' && c != 's') return false;
    for (char x : tag)
        if (lower(x) != c) return false;
    return true;
}

// One date or time letter among the code tokens is enough. Literals are passed over, so 0" days"
// stays a number.
bool isDateCode(const std::vector<Token>& toks) {
    for (size_t i = 0; i < toks.size(); ++i) {
        const Token& t = toks[i];
        if (t.kind == Token::Bracket && isElapsed(t.text)) return true;
        if (t.kind != Token::Code) continue;
        const char c = lower(t.text[0]);
        // "E+" and "E-" are the scientific exponent, not the era year.
        if (c == 'e' && i + 1 < toks.size() && (toks[i + 1].text == "+" || toks[i + 1].text == "-")) continue;
        if (c == 'y' || c == 'm' || c == 'd' || c == 'h' || c == 's' || c == 'e') return true;
    }
    return false;
}

// ---- numbers ----

// |v| rounded half away from zero to `decimals` places, as digits with a point when decimals > 0.
// Rounded first to 15 significant digits, as spreadsheets keep them.
std::string fixedDigits(double v, int decimals) {
    if (!std::isfinite(v)) return "0";
    char buf[64];
    // Prints 15 significant digits, which hides binary noise before the decimal rounding. 1.005 is
    // stored slightly below its value, yet prints as 1.00500000000000e+00, so two decimals give
    // 1.01 and not 1.00.
    std::snprintf(buf, sizeof buf, "%.14e", std::fabs(v));
    // buf: d.dddddddddddddde±XX
    std::string mant;
    mant += buf[0];
    // Skips the first digit and the point, leaving 15 bare digits in mant.
    mant.append(buf + 2, 14);
    const int exp = std::atoi(std::strchr(buf, 'e') + 1);
    // digits of the integer part: exp+1 (may be <= 0)
    std::string digits = mant;  // value = 0.digits * 10^(exp+1)
    int pointPos = exp + 1;     // digits before the point
    // Small values get leading zeros so that the point can sit at 0: 0.004 has exponent -3,
    // pointPos -2, and becomes "004..." with the point in front.
    if (pointPos < 0) {
        digits.insert(0, static_cast<size_t>(-pointPos), '0');
        pointPos = 0;
    }
    // keep may be 0, as for 0.7 without decimals: the first digit, 7, then rounds up an empty
    // string, and the carry below makes it "1".
    const size_t keep = static_cast<size_t>(pointPos) + static_cast<size_t>(decimals);
    if (digits.size() < keep) digits.append(keep - digits.size(), '0');
    const bool roundUp = digits.size() > keep && digits[keep] >= '5';
    digits.resize(keep);
    if (roundUp) {
        // The carry runs left through nines. 9.96 to one decimal keeps "99" and rounds up: both
        // turn to 0, a 1 goes in front, and the point moves right, giving 10.0.
        int i = static_cast<int>(digits.size()) - 1;
        while (i >= 0 && digits[static_cast<size_t>(i)] == '9') digits[static_cast<size_t>(i--)] = '0';
        if (i >= 0) ++digits[static_cast<size_t>(i)];
        else {
            digits.insert(0, 1, '1');
            ++pointPos;
        }
    }
    std::string intPart = digits.substr(0, static_cast<size_t>(pointPos));
    std::string frac = digits.substr(static_cast<size_t>(pointPos));
    // Leading zeros go, so 0.5 comes back as ".5" and 0 without decimals as an empty string.
    // Callers put back as many zeros as the format asks for.
    size_t nz = intPart.find_first_not_of('0');
    intPart = nz == std::string::npos ? "" : intPart.substr(nz);
    return frac.empty() ? intPart : intPart + "." + frac;
}

std::string groupThousands(const std::string& digits) {
    std::string out;
    const size_t n = digits.size();
    for (size_t i = 0; i < n; ++i) {
        // A comma goes in front of a digit when the digits left, itself included, are a multiple
        // of three: 1234567 gets one at i = 1 and i = 4.
        if (i && (n - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Works in two stages: the loop reduces the tokens to counts and flags plus the text around the
// digits, then the value is rendered from those. withMinus is false when the chosen section is
// meant for negative values and shows that in its own way.
std::string formatNumberSection(double v, const std::vector<Token>& toks, bool withMinus) {
    // For "#,##0.0#" the loop leaves intZeros 1, fracMin 1, fracMax 2 and thousands set. 1234.5 is
    // then rounded to 1234.50, loses the zero beyond fracMin and prints as 1,234.5.
    int intZeros = 0, fracMin = 0, fracMax = 0, percents = 0, expZeros = 0;
    bool thousands = false, seenPoint = false, seenDigit = false, scientific = false;
    int scale = 0;  // trailing commas divide by 1000 each
    // Text goes to prefix until the first digit placeholder or point, and to suffix after it.
    std::string prefix, suffix, expSign;
    bool fraction = false;
    for (size_t i = 0; i < toks.size(); ++i) {
        const Token& t = toks[i];
        if (t.kind == Token::Bracket) {
            (seenDigit ? suffix : prefix) += bracketLiteral(t.text);
            continue;
        }
        if (t.kind == Token::Literal) {
            (seenDigit ? suffix : prefix) += t.text;
            continue;
        }
        const char c = t.text[0];
        // After "E+" or "E-" placeholders count towards the exponent's width, no longer towards
        // the number's digits.
        if (scientific) {
            if (c == '0' || c == '#' || c == '?') ++expZeros;
            else if (c == '%') ++percents, suffix += '%';
            else suffix += c;
            continue;
        }
        if (c == '0' || c == '#' || c == '?') {
            seenDigit = true;
            if (!suffix.empty() && !seenPoint) suffix.clear();  // literal between digits: dropped
            if (seenPoint) {
                ++fracMax;
                if (c == '0') ++fracMin;
            } else if (c == '0') {
                ++intZeros;
            }
            scale = 0;
        } else if (c == '.') {
            seenPoint = true;
            seenDigit = true;
        } else if (c == ',') {
            if (seenDigit) {
                // A comma followed by another digit placeholder groups; at the end it scales.
                bool digitAfter = false;
                // Looks past further commas for a digit placeholder. In "0,,", neither comma finds
                // one, so scale becomes 2 and 12000000 prints as 12.
                for (size_t j = i + 1; j < toks.size() && toks[j].kind == Token::Code; ++j) {
                    const char d = toks[j].text[0];
                    if (d == '0' || d == '#' || d == '?') {
                        digitAfter = true;
                        break;
                    }
                    if (d != ',') break;
                }
                if (digitAfter && !seenPoint) thousands = true;
                else ++scale;
            } else {
                prefix += ',';
            }
        } else if (c == '%') {
            // Each sign multiplies by 100 and is also printed: 0.256 with "0.0%" gives 25.6%.
            ++percents;
            (seenDigit ? suffix : prefix) += '%';
        } else if ((c == 'E' || c == 'e') && i + 1 < toks.size() && toks[i + 1].kind == Token::Code &&
                   (toks[i + 1].text == "+" || toks[i + 1].text == "-")) {
            scientific = true;
            // Takes the sign token too, so it does not end up in the suffix.
            expSign = toks[++i].text;
        } else if (c == '/') {
            fraction = true;
        } else if (c == '@') {
            (seenDigit ? suffix : prefix) += c;
        } else {
            (seenDigit ? suffix : prefix) += c;
        }
    }
    if (fraction || !seenDigit) {
        // Without a placeholder the value itself is not shown, and neither is a minus sign.
        if (!seenDigit && !fraction) return prefix + suffix;  // a section of literals only
        // Fraction codes such as "# ?/?" are written in general form: 0.5 stays 0.5.
        return FormatGeneral(v);
    }
    // From here on the value is positive; the sign returns in the last lines.
    double x = std::fabs(v);
    for (int i = 0; i < percents; ++i) x *= 100;
    for (int i = 0; i < scale; ++i) x /= 1000;
    if (!std::isfinite(x)) return FormatGeneral(v);  // percent signs enough to overflow
    std::string body;
    if (scientific) {
        int e = 0;
        if (x != 0) {
            // The power of ten that leaves one digit before the point. Zero is kept out above,
            // since its logarithm is minus infinity.
            e = static_cast<int>(std::floor(std::log10(x)));
            const int step = intZeros > 1 ? intZeros : 1;  // "##0.0E+0" keeps exponents in steps
            (void)step;
            double m = x / std::pow(10.0, e);
            std::string md = fixedDigits(m, fracMax);
            // 9.996 with "0.00E+00" first gives 10.00 at e = 0. Raising e to 1 and formatting
            // 0.9996 gives 1.00, so the result is 1.00E+01.
            if (md.rfind("10", 0) == 0) {  // rounding carried into a new digit
                ++e;
                md = fixedDigits(x / std::pow(10.0, e), fracMax);
            }
            body = md;
        } else {
            body = fixedDigits(0, fracMax);
        }
        // fixedDigits drops the leading zero, but a mantissa always shows a digit before the
        // point.
        if (body.empty() || body[0] == '.') body.insert(0, "0");
        std::string ed = std::to_string(std::abs(e));
        const size_t width = static_cast<size_t>(expZeros > 0 ? expZeros : 1);
        if (ed.size() < width) ed.insert(0, width - ed.size(), '0');
        body += "E";
        // A negative exponent shows its minus under both signs; a plus appears only for "E+".
        body += e < 0 ? "-" : (expSign == "+" ? "+" : "");
        body += ed;
    } else {
        std::string d = fixedDigits(x, fracMax);
        std::string intPart = d.substr(0, d.find('.'));
        std::string frac = d.find('.') == std::string::npos ? "" : d.substr(d.find('.') + 1);
        while (static_cast<int>(frac.size()) > fracMin && !frac.empty() && frac.back() == '0') frac.pop_back();
        // Padding comes before grouping so that the added zeros get commas too: 5 with "0,000"
        // becomes 0005 and then 0,005.
        if (static_cast<int>(intPart.size()) < intZeros)
            intPart.insert(0, static_cast<size_t>(intZeros) - intPart.size(), '0');
        if (thousands) intPart = groupThousands(intPart);
        body = intPart;
        // The point stays even when the optional decimals are all trimmed: 5 with "#.##" prints as
        // "5.".
        if (seenPoint && (fracMax > 0 || !frac.empty())) body += "." + frac;
        else if (seenPoint && fracMax == 0) body += ".";
    }
    // A value that rounds to nothing but zeros loses its minus: -0.001 with "0.00" prints 0.00.
    bool zero = body.find_first_not_of("0.,E+-") == std::string::npos;
    const std::string sign = (withMinus && v < 0 && !zero) ? "-" : "";
    // The sign stands before the prefix, so -5 with "$0" reads -$5.
    return sign + prefix + body + suffix;
}

// ---- dates ----

struct Civil {
    int64_t y;
    unsigned m, d;
};

Civil civilFromDays(int64_t z) {  // days since 1970-01-01
    z += 719468;
    // 146097 days make 400 Gregorian years. Division truncates towards zero, so negative z is
    // shifted first to round down, which keeps doe within 0..146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    // Years here begin on 1 March, which puts the leap day last. For day 0, z is 719468: era 4,
    // doe 135080, yoe 369, so y is 1969, doy 306 and mp 10. That gives day 1, month 1, and the
    // return adds one to the year for January and February: 1970-01-01.
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                         "July",    "August",   "September", "October", "November", "December"};
const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

std::string pad(int64_t v, int width) {
    char b[32];
    std::snprintf(b, sizeof b, "%0*lld", width, static_cast<long long>(v));
    return b;
}

std::string formatDateSection(double serial, const std::vector<Token>& toks, bool date1904) {
    // Serials outside the range print as plain numbers. Below this line the value is not negative,
    // so / and % act as floor and remainder, and the tick count fits in 64 bits.
    if (serial < 0 || serial > 2958466) return FormatGeneral(serial);
    // Sub-second digits asked for by ".0", ".00", ".000" after seconds.
    int subDigits = 0;
    for (size_t i = 0; i + 1 < toks.size(); ++i)
        if (toks[i].kind == Token::Code && toks[i].text == "." && toks[i + 1].kind == Token::Code &&
            toks[i + 1].text == "0") {
            for (size_t j = i + 1; j < toks.size() && toks[j].kind == Token::Code && toks[j].text == "0"; ++j)
                ++subDigits;
            break;
        }
    // Seconds carry at most milliseconds; more zeros would overflow the tick count.
    subDigits = std::min(subDigits, 3);
    const double unit = std::pow(10.0, subDigits);
    // Rounds once, in the finest unit shown, before anything is split off, so a carry reaches
    // every field: 0.999999 is 86399.91 seconds, becomes 86400, and shows as 0:00:00 of the next
    // day, not as 23:59:60.
    const int64_t ticks = static_cast<int64_t>(std::llround(serial * 86400.0 * unit));
    const int64_t totalSeconds = ticks / static_cast<int64_t>(unit);
    const int64_t sub = ticks % static_cast<int64_t>(unit);
    int64_t days = totalSeconds / 86400;
    const int64_t secOfDay = totalSeconds % 86400;
    Civil c{};
    int weekday = 0;
    if (date1904) {
        const int64_t z = days - 24107;  // 1904-01-01 is 24107 days before 1970-01-01
        c = civilFromDays(z);
        // Index 0 is Sunday and day 0 of 1970 was a Thursday, index 4. Adding 11, which is 4 + 7,
        // also keeps the sum positive when z % 7 is negative.
        weekday = static_cast<int>(((z % 7) + 11) % 7);
    } else if (days == 60) {
        c = {1900, 2, 29};  // the day the 1900 system counts though it never was
        weekday = 3;
    } else {
        // The extra leap day shifts the serials before it by one. Serial 59 gives -25509, 28
        // February 1900, and serial 61 gives -25508, 1 March 1900.
        const int64_t z = days - 25569 + (days < 60 ? 1 : 0);
        c = civilFromDays(z);
        weekday = static_cast<int>(((z % 7) + 11) % 7);
    }
    // Serial 0, as in a time without a date, shows day 0 of January 1900, not 31 December 1899.
    if (days == 0 && !date1904) c = {1900, 1, 0};
    const int64_t hour = secOfDay / 3600, minute = secOfDay / 60 % 60, second = secOfDay % 60;

    // Letter runs: consecutive code tokens of one letter.
    struct Part {
        // text is used by Lit, AmPm and Elapsed, and width by the letter kinds. Minute is never
        // set while parsing; it comes from the Month parts changed further down.
        enum Kind { Lit, Year, Month, Day, Hour, Minute, Second, AmPm, Elapsed, Sub } kind;
        std::string text;
        int width = 0;
    };
    std::vector<Part> parts;
    bool ampm = false;
    for (size_t i = 0; i < toks.size(); ++i) {
        const Token& t = toks[i];
        if (t.kind == Token::Literal) {
            parts.push_back({Part::Lit, t.text});
            continue;
        }
        if (t.kind == Token::Bracket) {
            if (isElapsed(t.text)) parts.push_back({Part::Elapsed, t.text});
            else parts.push_back({Part::Lit, bracketLiteral(t.text)});
            continue;
        }
        const char c0 = lower(t.text[0]);
        if (c0 == 'a') {
            std::string rest;
            // Code tokens are single characters, so five of them cover "am/pm". The matches below
            // skip the remaining 4 or 2 tokens; an "a" that starts neither marker is kept as a
            // literal.
            for (size_t j = i; j < toks.size() && toks[j].kind == Token::Code && rest.size() < 5; ++j)
                rest += toks[j].text;
            std::string lr;
            for (char ch : rest) lr += lower(ch);
            if (lr.rfind("am/pm", 0) == 0) {
                parts.push_back({Part::AmPm, "AM/PM"});
                ampm = true;
                i += 4;
                continue;
            }
            if (lr.rfind("a/p", 0) == 0) {
                parts.push_back({Part::AmPm, "A/P"});
                ampm = true;
                i += 2;
                continue;
            }
        }
        if (c0 == 'y' || c0 == 'm' || c0 == 'd' || c0 == 'h' || c0 == 's' || c0 == 'e') {
            int w = 1;
            while (i + 1 < toks.size() && toks[i + 1].kind == Token::Code && lower(toks[i + 1].text[0]) == c0) {
                ++w;
                ++i;
            }
            Part::Kind k = c0 == 'y' || c0 == 'e' ? Part::Year
                           : c0 == 'm'            ? Part::Month
                           : c0 == 'd'            ? Part::Day
                           : c0 == 'h'            ? Part::Hour
                                                  : Part::Second;
            // An "e" of whatever length prints the four-digit year.
            if (c0 == 'e') w = 4;
            parts.push_back({k, "", w});
            continue;
        }
        // Takes the point and the zeros after it as one part, including zeros beyond the three
        // digits that are shown.
        if (t.text == "." && subDigits > 0 && i + 1 < toks.size() && toks[i + 1].text == "0") {
            while (i + 1 < toks.size() && toks[i + 1].kind == Token::Code && toks[i + 1].text == "0") ++i;
            parts.push_back({Part::Sub, ""});
            continue;
        }
        parts.push_back({Part::Lit, t.text});
    }
    // "m" next to hours or seconds means minutes.
    for (size_t i = 0; i < parts.size(); ++i) {
        // Three or more letters always mean a month. Otherwise the nearest part that is not a
        // literal decides, first to the left, then to the right. In "m/d/yy h:mm" the first run
        // has a day after it and stays a month, while the second follows the hour and becomes
        // minutes.
        if (parts[i].kind != Part::Month || parts[i].width > 2) continue;
        bool minute = false;
        // The test compares before it decrements, so j runs from i - 1 down to 0 without wrapping.
        for (size_t j = i; j-- > 0;) {
            if (parts[j].kind == Part::Lit) continue;
            minute = parts[j].kind == Part::Hour || parts[j].kind == Part::Elapsed;
            break;
        }
        for (size_t j = i + 1; !minute && j < parts.size(); ++j) {
            if (parts[j].kind == Part::Lit) continue;
            minute =
                parts[j].kind == Part::Second || (parts[j].kind == Part::Elapsed && lower(parts[j].text[0]) == 's');
            break;
        }
        if (minute) parts[i].kind = Part::Minute;
    }
    std::string out;
    for (const Part& p : parts) {
        switch (p.kind) {
            case Part::Lit:
                out += p.text;
                break;
            case Part::Year:
                out += p.width <= 2 ? pad(c.y % 100, 2) : pad(c.y, 4);
                break;
            case Part::Month:
                // Three letters give "Jan", five the initial "J", and four or more than five the
                // full name.
                if (p.width == 1) out += std::to_string(c.m);
                else if (p.width == 2) out += pad(c.m, 2);
                else if (p.width == 3) out += std::string(kMonths[c.m - 1]).substr(0, 3);
                else if (p.width == 5) out += kMonths[c.m - 1][0];
                else out += kMonths[c.m - 1];
                break;
            case Part::Day:
                if (p.width == 1) out += std::to_string(c.d);
                else if (p.width == 2) out += pad(c.d, 2);
                else if (p.width == 3) out += std::string(kDays[weekday]).substr(0, 3);
                else out += kDays[weekday];
                break;
            case Part::Hour: {
                int64_t h = hour;
                // Any AM/PM marker in the section switches the hours to 12-hour form: 0 and 12
                // show as 12, 13 as 1.
                if (ampm) h = h % 12 == 0 ? 12 : h % 12;
                out += p.width >= 2 ? pad(h, 2) : std::to_string(h);
                break;
            }
            case Part::Minute:
                out += p.width >= 2 ? pad(minute, 2) : std::to_string(minute);
                break;
            case Part::Second:
                out += p.width >= 2 ? pad(second, 2) : std::to_string(second);
                break;
            case Part::AmPm:
                if (p.text == "AM/PM") out += hour < 12 ? "AM" : "PM";
                else out += hour < 12 ? "A" : "P";
                break;
            case Part::Elapsed: {
                const char u = lower(p.text[0]);
                // Counts from the whole serial and not from the time of day, so 1.5 with
                // "[h]:mm:ss" shows 36:00:00.
                const int64_t v = u == 'h' ? totalSeconds / 3600 : u == 'm' ? totalSeconds / 60 : totalSeconds;
                out += pad(v, static_cast<int>(p.text.size()));
                break;
            }
            case Part::Sub:
                // Padded to the requested width, or 7 milliseconds would read as .7 instead of
                // .007.
                out += "." + pad(sub, subDigits);
                break;
        }
    }
    return out;
}

}  // namespace

std::string FormatGeneral(double v) {
    // Also catches negative zero, which would otherwise print as "-0".
    if (v == 0) return "0";
    char buf[64];
    const double a = std::fabs(v);
    // Plain digits from one millionth up to below 1e21, an exponent outside that. to_chars writes
    // the shortest text that reads back to the same double, so 0.1 stays 0.1.
    auto fmt = (a >= 1e-6 && a < 1e21) ? std::chars_format::fixed : std::chars_format::scientific;
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, fmt);
    if (ec != std::errc()) return std::to_string(v);
    return std::string(buf, p);
}

// An id without an entry gives an empty code, which FormatNumber treats as general.
std::string_view BuiltinNumFmt(int id) {
    switch (id) {
        case 1:
            return "0";
        case 2:
            return "0.00";
        case 3:
            return "#,##0";
        case 4:
            return "#,##0.00";
        case 9:
            return "0%";
        case 10:
            return "0.00%";
        case 11:
            return "0.00E+00";
        case 12:
            return "# ?/?";
        case 13:
            return "# ?\?/?\?";
        case 14:
            return "mm-dd-yy";
        case 15:
            return "d-mmm-yy";
        case 16:
            return "d-mmm";
        case 17:
            return "mmm-yy";
        case 18:
            return "h:mm AM/PM";
        case 19:
            return "h:mm:ss AM/PM";
        case 20:
            return "h:mm";
        case 21:
            return "h:mm:ss";
        case 22:
            return "m/d/yy h:mm";
        case 37:
            return "#,##0 ;(#,##0)";
        case 38:
            return "#,##0 ;[Red](#,##0)";
        case 39:
            return "#,##0.00;(#,##0.00)";
        case 40:
            return "#,##0.00;[Red](#,##0.00)";
        case 45:
            return "mm:ss";
        case 46:
            return "[h]:mm:ss";
        case 47:
            return "mmss.0";
        case 48:
            return "##0.0E+0";
        case 49:
            return "@";
        default:
            return "";
    }
}

std::string FormatNumber(std::string_view raw, std::string_view code, bool date1904) {
    double v = 0;
    // Text that is no finite number goes back unchanged.
    if (!parseDouble(raw, v)) return std::string(raw);
    std::string lc;
    for (char c : code) lc += lower(c);
    if (code.empty() || lc == "general") return FormatGeneral(v);
    // The text format returns the input itself: "1.50" stays 1.50, while general would make it
    // 1.5.
    if (code == "@") return std::string(raw);
    std::vector<std::string> sections = splitSections(code);
    size_t pick = 0;
    bool withMinus = true;
    // A second section brings its own mark for negative values, so the minus is left out: -5 with
    // "0;(0)" prints (5). With one section the minus is added instead.
    if (v < 0 && sections.size() >= 2) {
        pick = 1;
        withMinus = false;
    } else if (v == 0 && sections.size() >= 3) {
        // Zero has its own section only when there are three or more; with two it uses the first.
        pick = 2;
    }
    std::vector<Token> toks = tokenize(sections[pick]);
    std::string general;
    for (const auto& t : toks)
        if (t.kind == Token::Code) general += lower(t.text[0]);
    // Has to come before isDateCode, which would take the "e" in "General" for a year. Literals
    // are not gathered, so the word inside quotes does not count.
    if (general.find("general") != std::string::npos) return FormatGeneral(v);
    if (isDateCode(toks)) return formatDateSection(v, toks, date1904);
    return formatNumberSection(v, toks, withMinus);
}

}  // namespace qv::importers
