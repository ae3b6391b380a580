/*
 * Turns values into text in the style of Go's fmt package, and escapes strings for HTML and
 * JavaScript. sprintf() reads each directive into a Spec and hands the next argument to
 * formatOne(), which picks a text by verb and kind and lets pad() bring it to width. A wrong verb
 * or number of arguments doesn't fail: it shows in the output as a marker that starts with "%!".
 * sprint() and sprintln() take no format and differ in where they put spaces.
 */
#include "tmpl/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tmpl/datefmt.hpp"
#include "util/html_escape.hpp"
#include "util/text.hpp"

namespace qv::tmpl {

// Uses the shortest digits that read back as the same number, and the exponent form below -4 or
// from 6 on: 100000 stays "100000", 1000000 becomes "1e+06", 0.0001 stays and 0.00001 becomes
// "1e-05".
void appendGoFloat(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d > 0 ? "+Inf" : "-Inf";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    // The copy gives atoi the terminating null that the view lacks; a sign, as in "+06", is
    // understood.
    int exp = std::atoi(std::string(sci.substr(sci.find('e') + 1)).c_str());
    if (exp < -4 || exp >= 6) {
        out.append(sci);
        return;
    }
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
}

void appendGoTime(std::string& out, const ZonedTime& t) {
    LocalParts p = localParts(t);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
    out += buf;
    // Trailing zeros go, so 120000 microseconds give ".12". A fraction of zero is left out, which
    // also means the trimming stops at a digit and never reaches the point.
    if (p.micros) {
        snprintf(buf, sizeof buf, ".%06d", p.micros);
        std::string f(buf);
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    int off = p.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off before the split, so that hours and minutes both come out positive:
    // -12600 seconds gives "-0330".
    off = std::abs(off);
    snprintf(buf, sizeof buf, " %c%02d%02d ", sign, off / 3600, (off / 60) % 60);
    out += buf;
    out += p.abbrev;
}

namespace {

// A width or prec of -1 means not given, which differs from a given precision of 0.
struct Spec {
    bool minus = false, plus = false, sharp = false, space = false, zero = false;
    int width = -1, prec = -1;
};

// Minus wins over zero. Zeros go between sign and digits, and only for numbers: -5 at width 4
// gives "-005" with the zero flag, "  -5" without. A missing width of -1 never pads.
void pad(std::string& out, std::string body, const Spec& sp, bool numeric) {
    int n = static_cast<int>(body.size());
    if (sp.width <= n) {
        out += body;
        return;
    }
    size_t fill = static_cast<size_t>(sp.width - n);
    if (sp.minus) {
        out += body;
        out.append(fill, ' ');
    } else if (sp.zero && numeric) {
        size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
        out.append(body, 0, signLen);
        out.append(fill, '0');
        out.append(body, signLen, std::string::npos);
    } else {
        out.append(fill, ' ');
        out += body;
    }
}

// Shows a verb that doesn't fit its value: a null under %d gives "%!d(<nil>)", other values appear
// as kind=value.
void badVerb(std::string& out, char verb, const Value& v) {
    out += "%!";
    out.push_back(verb);
    out.push_back('(');
    if (v.isNull()) {
        out += "<nil>";
    } else {
        out += kindName(v.kind());
        out.push_back('=');
        v.appendTo(out);
    }
    out.push_back(')');
}

std::string intText(int64_t v, int base, bool upper, const Spec& sp) {
    bool neg = v < 0;
    // Negated as unsigned, because the lowest int64 has no positive counterpart and negating it as
    // signed would overflow.
    uint64_t mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    // Room for the longest case, the 64 digits of base 2.
    char buf[80];
    auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
    std::string digits(buf, r.ptr);
    if (upper) digits = text::toUpperASCII(digits);
    // Precision is the least number of digits: 5 with %.3d gives "005".
    if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
        digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
    }
    std::string prefix;
    if (sp.sharp) {
        if (base == 16) prefix = upper ? "0X" : "0x";
        if (base == 8) prefix = "0";
        if (base == 2) prefix = "0b";
    }
    // Plus wins over space. The sign stands before the prefix, so -255 with %#x gives "-0xff".
    std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
    return sign + prefix + digits;
}

std::string floatText(double d, char verb, const Spec& sp) {
    // Without a precision, g means the shortest exact digits, which printf can't produce; the
    // other cases go through snprintf.
    if ((verb == 'g' || verb == 'G') && sp.prec < 0) {
        std::string s;
        appendGoFloat(s, d);
        if (verb == 'G') s = text::toUpperASCII(s);
        if (sp.plus && d >= 0) s.insert(0, "+");
        return s;
    }
    // The width is left out of this format, since pad() applies it afterwards.
    std::string fmt = "%";
    if (sp.plus) fmt += '+';
    if (sp.space) fmt += ' ';
    if (sp.sharp) fmt += '#';
    fmt += '.';
    fmt += std::to_string(sp.prec < 0 ? 6 : sp.prec);
    fmt += verb == 'F' ? 'f' : verb;
    char buf[512];
    snprintf(buf, sizeof buf, fmt.c_str(), d);
    return buf;
}

std::string quoteRune(int64_t r) {
    std::string s = "'";
    if (r == '\'') return "'\\''";
    if (r >= 0x20 && r < 0x7f) {
        s.push_back(static_cast<char>(r));
    } else {
        char buf[16];
        snprintf(buf, sizeof buf, r <= 0xffff ? "\\u%04llx" : "\\U%08llx", static_cast<long long>(r));
        s += buf;
    }
    return s + "'";
}

void appendRune(std::string& out, int64_t r) {
    // The range is checked on the full 64 bits, before the cast could wrap a large number into a
    // valid character. Numbers outside it become U+FFFD.
    text::appendUTF8(out, r < 0 || r > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(r));
}

// Cuts a text to at most n characters (precision of %s).
std::string_view firstRunes(std::string_view s, int n) {
    size_t i = 0;
    for (int k = 0; k < n && i < s.size(); ++k) {
        size_t len = text::utf8SequenceLength(s, i);
        // A length of 0 still advances by one byte and counts as one character, so the loop always
        // moves on.
        i += len ? len : 1;
    }
    return s.substr(0, i);
}

// The verb is chosen first, then the kind. A pair that doesn't fit goes to badVerb(), whose marker
// is not padded.
void formatOne(std::string& out, char verb, const Spec& sp, const Value& v) {
    using K = Value::Kind;
    switch (verb) {
        case 'v':
            // Follows the rules of g, including a given precision: 3.14159 with %.2v gives "3.1".
            if (v.kind() == K::Float) return pad(out, floatText(v.real(), 'g', sp), sp, true);
            if (v.kind() == K::Int) return pad(out, intText(v.integer(), 10, false, sp), sp, true);
            return pad(out, v.toString(), sp, false);
        case 's':
            if (v.isText()) {
                std::string_view s = v.text();
                // Cut before padding, so "hello" with %5.2s gives "he" after three spaces.
                if (sp.prec >= 0) s = firstRunes(s, sp.prec);
                return pad(out, std::string(s), sp, false);
            }
            if (v.kind() == K::List || v.kind() == K::Map || v.kind() == K::Record || v.kind() == K::Time) {
                return pad(out, v.toString(), sp, false);
            }
            return badVerb(out, verb, v);
        case 'q':
            if (v.isText()) return pad(out, text::quote(v.text()), sp, false);
            if (v.kind() == K::Int) return pad(out, quoteRune(v.integer()), sp, false);
            return badVerb(out, verb, v);
        case 'd':
        case 'o':
        case 'b':
            if (v.kind() == K::Int) {
                int base = verb == 'd' ? 10 : verb == 'o' ? 8 : 2;
                return pad(out, intText(v.integer(), base, false, sp), sp, true);
            }
            return badVerb(out, verb, v);
        case 'x':
        case 'X':
            if (v.kind() == K::Int) return pad(out, intText(v.integer(), 16, verb == 'X', sp), sp, true);
            if (v.isText()) {
                // Encodes the bytes of the text, not its characters: "Hi" gives "4869".
                std::string h = text::hexEncode(v.text());
                if (verb == 'X') h = text::toUpperASCII(h);
                return pad(out, h, sp, false);
            }
            return badVerb(out, verb, v);
        case 'c':
            if (v.kind() == K::Int) {
                std::string s;
                appendRune(s, v.integer());
                return pad(out, s, sp, false);
            }
            return badVerb(out, verb, v);
        case 't':
            if (v.kind() == K::Bool) return pad(out, v.boolean() ? "true" : "false", sp, false);
            return badVerb(out, verb, v);
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
            if (v.kind() == K::Float) return pad(out, floatText(v.real(), verb, sp), sp, true);
            return badVerb(out, verb, v);
        case 'T':
            return pad(out, kindName(v.kind()), sp, false);
        default:
            return badVerb(out, verb, v);
    }
}

}  // namespace

// Arguments are used up from left to right, one for each verb other than %%.
std::string sprintf(std::string_view format, std::span<const Value> args) {
    std::string out;
    size_t argi = 0;
    size_t i = 0;
    while (i < format.size()) {
        size_t pct = format.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(format.substr(i));
            break;
        }
        out.append(format.substr(i, pct - i));
        i = pct + 1;
        // Fresh for each directive, so no flag or width carries over from the one before.
        Spec sp;
        for (; i < format.size(); ++i) {
            char f = format[i];
            if (f == '-') {
                sp.minus = true;
            } else if (f == '+') {
                sp.plus = true;
            } else if (f == '#') {
                sp.sharp = true;
            } else if (f == ' ') {
                sp.space = true;
            } else if (f == '0') {
                // A zero before the width is a flag: %05d means zero fill and width 5. A zero
                // further on, as in %10d, is read as part of the number.
                sp.zero = true;
            } else {
                break;
            }
        }
        // Leaves dst alone if no digit follows. The cap at each step keeps dst * 10 within an int
        // however many digits there are.
        auto number = [&](int& dst) {
            if (i >= format.size() || format[i] < '0' || format[i] > '9') return;
            dst = 0;
            while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                dst = std::min(dst * 10 + (format[i] - '0'), 1000000);
                ++i;
            }
        };
        number(sp.width);
        if (i < format.size() && format[i] == '.') {
            ++i;
            // Set before the digits are read, so a bare point, as in %.f, means precision 0 rather
            // than none.
            sp.prec = 0;
            number(sp.prec);
        }
        // The format ended inside a directive: "50%" gives "50%!(NOVERB)".
        if (i >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        char verb = format[i++];
        if (verb == '%') {
            out.push_back('%');
            continue;
        }
        // The text goes on after the marker: "%d!" without arguments gives "%!d(MISSING)!".
        if (argi >= args.size()) {
            out += "%!";
            out.push_back(verb);
            out += "(MISSING)";
            continue;
        }
        formatOne(out, verb, sp, args[argi++]);
    }
    // Arguments left over are listed at the end with their kinds, so none is dropped silently.
    if (argi < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = argi; k < args.size(); ++k) {
            if (k > argi) out += ", ";
            out += kindName(args[k].kind());
            out.push_back('=');
            args[k].appendTo(out);
        }
        out.push_back(')');
    }
    return out;
}

std::string sprint(std::span<const Value> args) {
    std::string out;
    for (size_t k = 0; k < args.size(); ++k) {
        // A space goes between two neighbours only if neither is text: 1 and 2 give "1 2", "a" and
        // 1 give "a1".
        if (k > 0 && !args[k].isText() && !args[k - 1].isText()) out.push_back(' ');
        args[k].appendTo(out);
    }
    return out;
}

std::string sprintln(std::span<const Value> args) {
    std::string out;
    for (size_t k = 0; k < args.size(); ++k) {
        // Unlike sprint(), puts a space between all arguments, text or not.
        if (k > 0) out.push_back(' ');
        args[k].appendTo(out);
    }
    out.push_back('\n');
    return out;
}

// Takes the same options as htmlEscapeString(), so that both treat a null character alike; change
// them together.
void appendHTMLEscaped(std::string& out, std::string_view s) {
    text::appendHtmlEscaped(out, s, {.nul = text::HtmlEscape::Nul::Character});
}

std::string htmlEscapeString(std::string_view s) {
    return text::htmlEscaped(s, {.nul = text::HtmlEscape::Nul::Character});
}

// For text placed inside a quoted JavaScript string. Quotes and the backslash can't end or alter
// the literal once escaped.
std::string jsEscapeString(std::string_view s) {
    std::string out;
    char buf[8];
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '\\':
                out += "\\\\";
                continue;
            case '\'':
                out += "\\'";
                continue;
            case '"':
                out += "\\\"";
                continue;
            // Written as a code so that no tag, such as a closing script tag, can appear in the
            // result; the script still reads the same character.
            case '<':
                out += "\\u003C";
                continue;
            case '>':
                out += "\\u003E";
                continue;
            case '&':
                out += "\\u0026";
                continue;
            case '=':
                out += "\\u003D";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7f) {
            snprintf(buf, sizeof buf, "\\u%04X", c);
            out += buf;
            continue;
        }
        // These three bytes are U+2028 and U+2029 in UTF-8, which older JavaScript takes as line
        // ends inside a string. The length test comes first so that a cut-off sequence isn't read
        // past the end.
        if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            // Skips the two further bytes; the loop itself steps over the first.
            i += 2;
            continue;
        }
        // Other bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole.
        out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace qv::tmpl
