/*
 * Builds a Content-Disposition value from a disposition type and a file name. Control bytes are
 * dropped, the rest is capped in length, and one pass over the result then builds a quoted ASCII
 * form and a percent-encoded UTF-8 form side by side. The encoded form is added only when the name
 * held a byte outside ASCII.
 */
#include "util/content_disposition.hpp"

#include "util/text.hpp"

namespace qv::text {

namespace {

// RFC 5987 attr-char: what stands in filename* without percent-encoding.
bool attrChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

void percentEncode(std::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : bytes) {
        if (attrChar(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
}

}  // namespace

std::string contentDisposition(std::string_view type, std::string_view filename) {
    std::string visible;
    // The bytes are compared as unsigned: as signed char, those from 0x80 up would be negative and
    // fall below 0x20.
    for (unsigned char c : filename)
        if (c >= 0x20 && c != 0x7F) visible += static_cast<char>(c);
    const std::string name = capFileName(visible);
    if (name.empty()) return std::string(type);
    std::string quoted, encoded;
    bool ascii = true;
    for (size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += static_cast<char>(c);
            percentEncode(encoded, name.substr(i, 1));
            ++i;
            continue;
        }
        ascii = false;
        quoted += '_';
        const size_t n = utf8SequenceLength(name, i);
        // "é" is C3 A9, so n is 2: quoted gets one "_", encoded gets "%C3%A9", and i moves on by
        // 2.
        percentEncode(encoded, n == 0 ? std::string_view("\xEF\xBF\xBD") : std::string_view(name).substr(i, n));
        i += n == 0 ? 1 : n;
    }
    std::string out = std::string(type) + "; filename=\"" + quoted + "\"";
    if (!ascii) out += "; filename*=UTF-8''" + encoded;
    return out;
}

}  // namespace qv::text
