// Text encodings of the outgoing message: line ends, quoted-printable, header safety and
// encoded words, the From address.
#include <cstring>

#include "mail/outbox/format_detail.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace qv::mail::outbox {

namespace {

constexpr char kQPHex[] = "0123456789ABCDEF";

bool encIsAtext(unsigned char c) {
    if (c >= 0x80) return true;  // UTF-8 local parts are written as they stand
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminating zero, so NUL has to be excluded by hand.
    return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != '\0';
}

bool encNeedsWords(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return true;
    // Plain ASCII that contains "=?" could be decoded by a reader as an encoded word, so it is
    // encoded too.
    return s.find("=?") != std::string_view::npos;
}

}  // namespace

// Invalid bytes are replaced one at a time, so two stray bytes give two replacement characters.
// The removed characters leave no space behind: "a", CR, LF, "b" becomes "ab".
std::string StripHeaderUnsafe(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '\0' || c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        size_t n = text::utf8SequenceLength(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

namespace detail {

std::string normalizeCRLF(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 32);
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;  // the LF writes CRLF
        if (c == '\n') {
            out += "\r\n";
            continue;
        }
        out.push_back(c);
    }
    return out;
}

std::string quotedPrintableEncode(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    size_t lineLen = 0;
    // Tokens are kept whole: an escape that no longer fits moves to the next line. At 73
    // characters "=3D" would make 76, so the soft break goes in first. Its "=" brings a full line
    // of 75 to the 76 that MIME allows.
    auto put = [&](const char* tok, size_t n) {
        if (lineLen + n > 75) {
            out += "=\r\n";
            lineLen = 0;
        }
        out.append(tok, n);
        lineLen += n;
    };
    auto putEscaped = [&](unsigned char c) {
        const char tok[3] = {'=', kQPHex[c >> 4], kQPHex[c & 15]};
        put(tok, 3);
    };
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\r') {
            // CRLF counts as one break, and a lone CR becomes one as well.
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
            out += "\r\n";
            lineLen = 0;
        } else if (c == '\n') {
            out += "\r\n";
            lineLen = 0;
        } else if (c == ' ' || c == '\t') {
            // White space before a line break may be lost in transport, so it is escaped: a space
            // becomes "=20".
            const bool beforeBreak = i + 1 < s.size() && (s[i + 1] == '\r' || s[i + 1] == '\n');
            if (beforeBreak) {
                putEscaped(c);
            } else {
                const char tok = static_cast<char>(c);
                put(&tok, 1);
            }
        } else if (c >= 0x21 && c <= 0x7E && c != '=') {
            const char tok = static_cast<char>(c);
            put(&tok, 1);
        } else {
            putEscaped(c);
        }
    }
    return out;
}

std::string formatFromAddress(std::string_view from) {
    const size_t at = from.rfind('@');
    const std::string_view local = at == std::string_view::npos ? from : from.substr(0, at);
    const std::string_view domain = at == std::string_view::npos ? std::string_view() : from.substr(at + 1);
    bool quote = false;
    for (size_t i = 0; i < local.size() && !quote; ++i) {
        const unsigned char c = static_cast<unsigned char>(local[i]);
        if (c == '.') {
            // A dot-atom has no dot at either end and no two in a row, so the local part "a..b"
            // comes out in quotes.
            quote = i == 0 || i + 1 == local.size() || local[i - 1] == '.';
        } else {
            quote = !encIsAtext(c);
        }
    }
    std::string out = "<";
    if (quote) {
        out.push_back('"');
        for (unsigned char c : local) {
            // Control characters are dropped here. The unquoted branch cannot meet them, because
            // encIsAtext rejects them and so forces quoting.
            if (c < 0x20 || c == 0x7F) continue;
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(static_cast<char>(c));
        }
        out.push_back('"');
    } else {
        out.append(local);
    }
    out.push_back('@');
    out.append(domain);
    out.push_back('>');
    return out;
}

std::string encodeHeaderWords(std::string_view s) {
    if (!encNeedsWords(s)) return std::string(s);
    // "=?utf-8?b?" + text + "?=" within 75 characters: 45 bytes of text per word.
    constexpr size_t kWordBytes = 45;
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        size_t end = i;
        while (end < s.size()) {
            size_t n = text::utf8SequenceLength(s, end);
            if (n == 0) n = 1;
            // A UTF-8 sequence stays inside one word: with 44 bytes taken, a two-byte character
            // starts the next word. "end > i" lets at least one sequence in, so the outer loop
            // advances.
            if (end + n - i > kWordBytes && end > i) break;
            end += n;
        }
        // Readers drop the white space between adjacent encoded words, so the fold adds nothing to
        // the decoded text.
        if (!out.empty()) out += "\r\n ";
        out += "=?utf-8?b?" + base64::encode(s.substr(i, end - i)) + "?=";
        i = end;
    }
    return out;
}

std::string quoteFilenameParam(std::string_view s) {
    // The surrounding quotes are the caller's, and line breaks must be stripped before the call.
    // An encoded word needs no escaping, since it contains neither quote nor backslash.
    if (encNeedsWords(s)) return encodeHeaderWords(s);
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace detail

}  // namespace qv::mail::outbox
