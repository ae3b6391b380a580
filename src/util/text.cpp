/*
 * Text helpers for UTF-8 handling, trimming and splitting, case, hex, number parsing and
 * formatting. utf8SequenceLength is the base of the UTF-8 part: it returns 0 for a byte that
 * starts no valid sequence, and validation, repair, quoting and space detection each decide what
 * to do with that byte. GLib supplies the Unicode properties and lower-casing, and its decoder is
 * called only on sequences checked beforehand. The functions keep no state between calls.
 */
#include "util/text.hpp"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace qv::text {

void appendUTF8(std::string& out, uint32_t c) {
    // Surrogates and values above U+10FFFF have no valid UTF-8 form, so the replacement character
    // is written instead.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // The lead byte carries the top 4 bits and two continuation bytes carry 6 each: U+20AC
        // gives E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Length of the valid sequence starting at s[i], or 0 when there is none; i must be below
// s.size(). The lead byte sets the length, the continuation bytes are checked while the code point
// is assembled, and the finished value is then tested for its range.
size_t utf8SequenceLength(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the 0 below, as
    // do stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // A value that would fit a shorter form is overlong and refused, as are surrogates: E0 80 80
    // assembles to 0.
    if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    // F4 passes as a lead byte but can still go too far: F4 90 80 80 assembles to 0x110000.
    if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    return n;
}

bool isValidUTF8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8SequenceLength(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Replaces each invalid byte with U+FFFD and stops after maxChars code points, where 0 means no
// limit. A replacement counts as one character: "a", FF, "b" with a limit of 2 gives "a" and
// U+FFFD.
std::string toValidUTF8(std::string_view s, size_t maxChars) {
    if (maxChars == 0 && isValidUTF8(s)) return std::string(s);
    std::string out;
    out.reserve(std::min(s.size(), maxChars ? maxChars * 4 : s.size()));
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++chars) {
        if (maxChars && chars == maxChars) break;
        const size_t n = utf8SequenceLength(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Cuts valid UTF-8 at a code point boundary, so the result may be shorter than maxBytes. For "aé"
// (61 C3 A9) and a limit of 2, s[2] is a continuation byte, the cut moves back to 1 and "a"
// remains. Reading s[maxBytes] is in range because shorter texts have already returned.
std::string_view truncateUTF8(std::string_view s, size_t maxBytes) {
    if (s.size() <= maxBytes) return s;
    size_t end = maxBytes;
    // Step back over continuation bytes to the start of the cut sequence.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

// Shortens the stem and keeps the extension: "annual-report.pdf" capped at 10 keeps the 4 bytes of
// ".pdf" and cuts the stem to 6, giving "annual.pdf". A leading dot starts no extension, and one
// longer than 16 bytes with its dot, or one that leaves no room for a stem, is cut like the rest
// of the name.
std::string capFileName(std::string_view name, size_t maxBytes) {
    if (name.size() <= maxBytes) return std::string(name);
    constexpr size_t kMaxExtension = 16;
    std::string_view ext;
    if (size_t dot = name.rfind('.');
        dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxExtension && name.size() - dot < maxBytes)
        ext = name.substr(dot);
    std::string out(truncateUTF8(name.substr(0, name.size() - ext.size()), maxBytes - ext.size()));
    out.append(ext);
    return out;
}

std::string quote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = utf8SequenceLength(s, i);
        if (n == 0) {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
            ++i;
            continue;
        }
        if (n > 1) {
            gunichar u = g_utf8_get_char(s.data() + i);
            if (g_unichar_isprint(u)) {
                out.append(s.substr(i, n));
            } else {
                char buf[16];
                // The digit count is fixed at 4 or 8, so a digit that follows in the text cannot
                // be taken for part of the escape.
                if (u <= 0xFFFF) snprintf(buf, sizeof buf, "\\u%04x", u);
                else snprintf(buf, sizeof buf, "\\U%08x", u);
                out += buf;
            }
            i += n;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\x";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
    return out;
}

namespace {
// Whether a space character starts at s[i]. len is set to at least 1 whatever the answer, so
// callers can step by it without stalling; an invalid byte is a non-space of length 1.
bool spaceAt(std::string_view s, size_t i, size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        len = 1;
        return c == ' ' || (c >= '\t' && c <= '\r');
    }
    len = utf8SequenceLength(s, i);
    if (len == 0) {
        len = 1;
        return false;
    }
    gunichar u = g_utf8_get_char(s.data() + i);
    // U+0085 is a control character by category, which g_unichar_isspace does not count as space,
    // so it is named here.
    return u == 0x85 || u == 0xA0 || g_unichar_isspace(u);
}
}  // namespace

std::string trimSpace(std::string_view s) {
    size_t start = 0, len = 0;
    while (start < s.size() && spaceAt(s, start, len)) start += len;
    size_t end = s.size();
    while (end > start) {
        // find the start of the last sequence
        size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        // The sequence found must reach exactly to the end. In "a ", 80 the backward step skips
        // the stray 80 and lands on the space, whose length of 1 falls short, so nothing is
        // trimmed.
        if (!spaceAt(s, k, len) || k + len != end) break;
        end = k;
    }
    return std::string(s.substr(start, end - start));
}

// Splits at runs of Unicode space. Leading, trailing and repeated spaces yield no empty parts, and
// a blank text yields an empty list.
std::vector<std::string> fields(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0, len = 0;
    while (i < s.size()) {
        while (i < s.size() && spaceAt(s, i, len)) i += len;
        const size_t start = i;
        while (i < s.size() && !spaceAt(s, i, len)) i += len;
        if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

// Bytes beyond ASCII stay untouched, so the length is unchanged and valid UTF-8 remains valid.
std::string toLowerASCII(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string toUpperASCII(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string toLower(std::string_view s) {
    if (s.empty()) return {};  // GLib rejects a null pointer even with length 0
    // Plain ASCII (most addresses, headers, subjects) lowers to the same bytes without the UTF-8
    // check and GLib's copy. A NUL goes to GLib, whose copy ends there.
    if (std::all_of(s.begin(), s.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u != 0 && u < 0x80;
        }))
        return toLowerASCII(s);
    // GLib's lower-casing requires valid UTF-8; for other input only the ASCII letters are
    // lowered.
    if (!isValidUTF8(s)) return toLowerASCII(s);
    gchar* low = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
    // The lowered text can differ in byte length from s, so offsets into one do not carry over to
    // the other.
    std::string out(low);
    g_free(low);
    return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// substr clamps the count, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
    // The size test must come first: without it the subtraction would wrap and substr would throw.
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// A negative n sets no limit, 0 gives no parts, and a positive n gives at most n, the last holding
// the unsplit rest: "a,b,c" with n = 2 gives "a" and "b,c". An empty text gives one empty part.
std::vector<std::string> split(std::string_view s, std::string_view sep, int n) {
    std::vector<std::string> parts;
    if (n == 0) return parts;
    size_t pos = 0;
    while (n < 0 || static_cast<int>(parts.size()) < n - 1) {
        size_t k = s.find(sep, pos);
        // An empty separator is found at every position without advancing, so it leaves the text
        // as one part.
        if (k == std::string_view::npos || sep.empty()) break;
        parts.emplace_back(s.substr(pos, k - pos));
        pos = k + sep.size();
    }
    parts.emplace_back(s.substr(pos));
    return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(sep);
        out += parts[i];
    }
    return out;
}

std::string hexEncode(std::string_view bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned bytes keep the shift below within 0 to 15; a negative char would index before the
    // table.
    for (unsigned char c : bytes) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
    return out;
}

// Decodes pairs of digits in either case. An invalid digit is reported before an odd length: "abg"
// fails on the "g", while "abc" fails for its length.
Result<std::string> hexDecode(std::string_view hex) {
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(hex.size() / 2);
    size_t i = 0;
    for (; i + 1 < hex.size(); i += 2) {
        int hi = val(hex[i]), lo = val(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            char bad = hi < 0 ? hex[i] : hex[i + 1];
            char buf[64];
            snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X %s", static_cast<unsigned char>(bad),
                     quote(std::string(1, bad)).c_str());
            return Error(buf);
        }
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    // The loop stopped at the one unpaired digit, so i is its index.
    if (hex.size() % 2 == 1) {
        if (val(hex[i]) < 0) {
            char buf[64];
            snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X %s", static_cast<unsigned char>(hex[i]),
                     quote(std::string(1, hex[i])).c_str());
            return Error(buf);
        }
        return Error("encoding/hex: odd length hex string");
    }
    return out;
}

std::optional<int> fixedDigits(std::string_view s, size_t at, size_t n) {
    // Comparing with s.size() - at avoids the overflow that at + n could have with large
    // arguments.
    if (at > s.size() || n > s.size() - at) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        // Nine digits fit a 32-bit int whatever their values; callers should ask for no more.
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// The whole text must be one decimal number within the range of int64_t; surrounding spaces or
// trailing characters give nullopt.
std::optional<int64_t> parseInt64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::string_view digits = s;
    if (digits.front() == '+') digits.remove_prefix(1);
    int64_t v = 0;
    const char* b = digits.data();
    const char* e = digits.data() + digits.size();
    // from_chars takes a minus but no plus, hence the plus removed above. Without this test "+-5"
    // would then be read as -5; a lone "+" is refused here too.
    if (b == e || ((s.front() == '+') && (*b == '+' || *b == '-'))) return std::nullopt;
    auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
    return v;
}

namespace {
// Writes v / 10^prec with the trailing zeros of the fraction dropped.
std::string fracText(uint64_t v, int prec) {
    uint64_t pow = 1;
    for (int i = 0; i < prec; ++i) pow *= 10;
    std::string out = std::to_string(v / pow);
    uint64_t frac = v % pow;
    if (frac) {
        std::string f = std::to_string(frac);
        // Restores the leading zeros that to_string loses: 1050 with prec 3 has a fraction of 50,
        // padded to "050" and trimmed to "05", giving "1.05".
        f.insert(0, static_cast<size_t>(prec) - f.size(), '0');
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += "." + f;
    }
    return out;
}
}  // namespace

// Below one second a single unit is used, so 1500 ns gives "1.5µs". From there on the text is
// built from the seconds leftwards: 90.5 s splits into 1 minute and 30.5 s, giving "1m30.5s". Once
// a larger unit appears the smaller ones stay even when zero, so an hour is "1h0m0s".
std::string formatDuration(std::chrono::nanoseconds d) {
    int64_t ns = d.count();
    if (ns == 0) return "0s";
    bool neg = ns < 0;
    // The smallest int64_t has no positive counterpart; adding 1 before negating and again after
    // the cast keeps it from overflowing.
    uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
    std::string out;
    if (u < 1000000000ULL) {
        if (u < 1000) out = std::to_string(u) + "ns";
        else if (u < 1000000) out = fracText(u, 3) + "µs";
        else out = fracText(u, 6) + "ms";
    } else {
        uint64_t secNs = u % 60000000000ULL;
        uint64_t mins = u / 60000000000ULL;
        out = fracText(secNs, 9) + "s";
        if (mins > 0) {
            uint64_t h = mins / 60, m = mins % 60;
            out = std::to_string(m) + "m" + out;
            if (h > 0) out = std::to_string(h) + "h" + out;
        }
    }
    return neg ? "-" + out : out;
}

// Escapes byte by byte, so "é" becomes %C3%A9. A space becomes "+", and a literal plus therefore
// has to be escaped: "a b+c" gives "a+b%2Bc".
std::string queryEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace qv::text
