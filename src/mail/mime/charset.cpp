// Charset conversion (GMime's alias table + iconv), RFC 2047 words, base64, quoted-printable.
#include <errno.h>
#include <gmime/gmime.h>
#include <iconv.h>

#include <mutex>

#include "mail/mime/body_detail.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace qv::mail::mime::detail {
namespace {

// Names whose bytes are handed on unchanged, so iconv is not opened for them. The argument must
// already be trimmed and lower-cased, which both callers do.
bool cs_passThrough(const std::string& lower) {
    return lower == "utf-8" || lower == "utf8" || lower == "us-ascii" || lower == "ascii";
}

// iconv_open with GMime's canonical name first, then the name as given.
iconv_t cs_open(const std::string& lower) {
    // The alias lookup below needs GMime initialised, and this may be the first GMime use in the
    // process.
    ensureGMimeInit();
    const char* canon = g_mime_charset_iconv_name(lower.c_str());
    iconv_t cd = (iconv_t)-1;
    // A null alias, or a canonical name that iconv_open refuses, leaves cd at -1 and so leads to
    // the second try with the name as given. The caller must close a descriptor that did open.
    if (canon) cd = iconv_open("UTF-8", canon);
    if (cd == (iconv_t)-1) cd = iconv_open("UTF-8", lower.c_str());
    return cd;
}

int cs_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string cs_latin1ToUTF8(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Latin-1 code points equal their byte values, so two UTF-8 bytes are enough: 0xE9
            // gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// RFC 2047 "Q": underscores are spaces; a bad escape fails the word.
std::optional<std::string> cs_decodeQ(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            out.push_back(' ');
        } else if (c == '=') {
            // An escape needs two digits after the '='. For "=4" the size is 2 and i + 2 is 2, so
            // the word is refused before s[i + 2] is read.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = cs_hex(s[i + 1]), lo = cs_hex(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if ((c < ' ' || c > '~') && c != '\t') {
            // Control bytes, DEL and bytes from 0x80 up fail the word whether char is signed or
            // not: a signed one falls below ' ', an unsigned one above '~'.
            return std::nullopt;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool cs_allSpace(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

}  // namespace

void ensureGMimeInit() {
    static std::once_flag once;
    // Threads that arrive during the first call wait here until g_mime_init() has finished.
    std::call_once(once, [] { g_mime_init(); });
}

// Uses the same trimming, pass-through test and cs_open as convertToUTF8, so the two agree on
// which charsets are known. Keep them in step.
bool knownCharset(std::string_view charset) {
    std::string lower = text::toLowerASCII(text::trimSpace(charset));
    if (lower.empty()) return false;
    if (cs_passThrough(lower)) return true;
    iconv_t cd = cs_open(lower);
    if (cd == (iconv_t)-1) return false;
    iconv_close(cd);
    return true;
}

std::optional<std::string> convertToUTF8(std::string_view charset, std::string_view data, bool* hadError) {
    if (hadError) *hadError = false;
    std::string lower = text::toLowerASCII(text::trimSpace(charset));
    // An empty name counts as unknown, which leaves the choice of a fallback to the caller.
    if (lower.empty()) return std::nullopt;
    if (cs_passThrough(lower)) return std::string(data);
    iconv_t cd = cs_open(lower);
    if (cd == (iconv_t)-1) return std::nullopt;
    std::string out;
    char buf[4096];
    char* in = const_cast<char*>(data.data());
    size_t inLeft = data.size();
    while (true) {
        char* o = buf;
        size_t oLeft = sizeof buf;
        // iconv moves `in` and lowers inLeft itself, so the next turn resumes where this one
        // stopped. Empty input takes the null form, which just resets the state.
        size_t r = inLeft ? iconv(cd, &in, &inLeft, &o, &oLeft) : iconv(cd, nullptr, nullptr, &o, &oLeft);
        // Appended before the error checks, so good text ahead of a bad byte is kept.
        out.append(buf, sizeof buf - oLeft);
        if (r != (size_t)-1) {
            if (inLeft == 0) {
                // Flush any shift state.
                o = buf;
                oLeft = sizeof buf;
                iconv(cd, nullptr, nullptr, &o, &oLeft);
                out.append(buf, sizeof buf - oLeft);
                break;
            }
            continue;
        }
        // A full buffer is no fault: its bytes are already in `out`, and the next turn starts with
        // an empty one.
        if (errno == E2BIG) continue;
        if (hadError) *hadError = true;
        out += "\xEF\xBF\xBD";
        if (errno == EINVAL || inLeft <= 1) break;  // truncated sequence at the end
        // Skip one byte and try again from the next, so a bad sequence of several bytes can give
        // several U+FFFD.
        ++in;
        --inLeft;
    }
    iconv_close(cd);
    return out;
}

Result<std::string> decodeEncodedWords(std::string_view s, bool restricted) {
    std::string out;
    bool betweenWords = false;
    while (true) {
        size_t start = s.find("=?");
        if (start == std::string_view::npos) break;
        size_t cur = start + 2;
        size_t q = s.find('?', cur);
        if (q == std::string_view::npos) break;
        std::string_view charset = s.substr(cur, q - cur);
        cur = q + 1;
        // Guarantees room for the encoding letter and the '?' after it, which are read by index
        // just below.
        if (s.size() < cur + 4) break;
        char enc = s[cur++];
        if (s[cur] != '?') break;
        ++cur;
        size_t end = s.find("?=", cur);
        if (end == std::string_view::npos) break;
        std::string_view payload = s.substr(cur, end - cur);
        std::optional<std::string> content;
        // Another encoding letter leaves content unset, and the word is then kept as plain text.
        if (enc == 'B' || enc == 'b') content = decodeBase64Strict(payload);
        else if (enc == 'Q' || enc == 'q') content = cs_decodeQ(payload);
        if (!content || charset.empty()) {
            // Not a decodable word: keep "=?" and look further on.
            betweenWords = false;
            // Moving past this "=?" guarantees progress, and a good word later in the string is
            // still found.
            out.append(s.substr(0, start + 2));
            s = s.substr(start + 2);
            continue;
        }
        std::string_view before = s.substr(0, start);
        // White space between two decoded words is dropped: "=?utf-8?Q?a?= =?utf-8?Q?b?=" gives
        // "ab". White space next to ordinary text stays.
        if (!before.empty() && (!betweenWords || !cs_allSpace(before))) out.append(before);
        // RFC 2231 section 5 language suffix.
        std::string cs = text::toLowerASCII(charset.substr(0, charset.find('*')));
        if (restricted) {
            // The restricted set is handled without iconv; another charset fails the whole string,
            // not just this word.
            if (cs == "utf-8" || cs == "us-ascii") out += *content;
            else if (cs == "iso-8859-1") out += cs_latin1ToUTF8(*content);
            else return Error("mime: unhandled charset " + text::quote(cs));
        } else {
            auto conv = convertToUTF8(cs, *content);
            if (!conv) return Error("mime: unhandled charset " + text::quote(cs));
            out += *conv;
        }
        s = s.substr(end + 2);
        betweenWords = true;
    }
    out.append(s);
    return out;
}

// Every name a part gives passes here, so this is where a name bomb (RFC 2231 continuations
// without end) is cut to a length that headers and file systems take.
std::string decodeMIMEFilename(std::string_view name) {
    if (name.find("=?") == std::string_view::npos) return text::capFileName(name);
    auto dec = decodeEncodedWords(name, true);
    // A failed or empty decoding falls back to the name as given, still capped.
    if (dec.ok() && !dec->empty()) return text::capFileName(*dec);
    return text::capFileName(name);
}

std::optional<std::string> decodeBase64Strict(std::string_view s) {
    auto out = base64::decode(s, {.canonical = false});
    if (!out) return std::nullopt;
    return std::move(*out);
}

std::string decodeQuotedPrintable(std::string_view s, bool* failed) {
    *failed = false;
    std::string out;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t nl = s.find('\n', pos);
        bool hasNL = nl != std::string_view::npos;
        std::string_view line = s.substr(pos, hasNL ? nl - pos : std::string_view::npos);
        pos = hasNL ? nl + 1 : s.size();
        // Trailing white space is transport padding (RFC 2045 6.7 rule 3).
        const bool crlf = !line.empty() && line.back() == '\r';
        size_t e = line.size();
        while (e > 0 && (line[e - 1] == ' ' || line[e - 1] == '\t' || line[e - 1] == '\r')) --e;
        // The trim comes before the scan so that an '=' followed by padding is seen as the last
        // character of the line.
        line = line.substr(0, e);
        bool soft = false;
        for (size_t i = 0; i < line.size(); ++i) {
            char c = line[i];
            if (c != '=') {
                out.push_back(c);
                continue;
            }
            // A final '=' is a soft line break: "ab=  \r\ncd" gives "abcd".
            if (i + 1 == line.size()) {
                soft = true;
                break;
            }
            int hi = i + 2 < line.size() ? cs_hex(line[i + 1]) : -1;
            int lo = i + 2 < line.size() ? cs_hex(line[i + 2]) : -1;
            // A malformed or cut-off escape ends the decoding, and the text before it is returned,
            // so a caller can keep the partial result.
            if (hi < 0 || lo < 0) {
                *failed = true;
                return out;
            }
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        }
        // Restores the line's own ending. A last line without '\n' gets none added.
        if (hasNL && !soft) out += crlf ? "\r\n" : "\n";
    }
    return out;
}

}  // namespace qv::mail::mime::detail
