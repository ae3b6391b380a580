/*
 * Converts mailbox names between UTF-8 and IMAP's modified UTF-7, where printable ASCII stands for
 * itself and everything else travels as UTF-16 units in a Base64 run between '&' and '-'. The
 * encoder collects units until a printable character or the end of the name, then writes them as
 * one run. The decoder is strict: a bad byte or run fails the whole name, and no partial result is
 * returned.
 */
#include "mail/imap/utf7.hpp"

#include <cstdint>
#include <vector>

#include "util/text.hpp"

namespace qv::mail::imap {

namespace {

// The index is the 6-bit value, and ',' stands where ordinary Base64 has '/'. utf7Value is the
// inverse, so the two must change together.
constexpr char kUtf7Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int utf7Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == ',') return 63;
    return -1;
}

// Needs valid UTF-8 and n as the length of the sequence at i; nothing is checked here, because
// encodeMailboxName validates the whole string first.
uint32_t utf7DecodeUTF8(std::string_view s, size_t i, size_t n) {
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
    if (n == 1) return b(0);
    if (n == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    if (n == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

void utf7Flush(std::string& out, const std::vector<uint16_t>& units) {
    out += '&';
    uint32_t acc = 0;
    int bits = 0;
    for (uint16_t u : units) {
        // At most 4 bits wait from the previous unit, so only 20 matter and older ones may fall
        // off the top. U+00E9 gives 000000, 001110 and a rest of 1001, padded to 100100: "&AOk-".
        acc = (acc << 16) | u;
        bits += 16;
        while (bits >= 6) {
            bits -= 6;
            out += kUtf7Alphabet[(acc >> bits) & 0x3F];
        }
    }
    if (bits > 0) out += kUtf7Alphabet[(acc << (6 - bits)) & 0x3F];
    out += '-';
}

}  // namespace

Result<std::string> encodeMailboxName(std::string_view s) {
    if (!text::isValidUTF8(s)) return Error("mailbox name: invalid UTF-8");
    std::string out;
    std::vector<uint16_t> units;
    for (size_t i = 0; i < s.size();) {
        size_t n = text::utf8SequenceLength(s, i);
        uint32_t cp = utf7DecodeUTF8(s, i, n);
        i += n;
        if (cp >= 0x20 && cp <= 0x7E) {
            if (!units.empty()) {
                utf7Flush(out, units);
                units.clear();
            }
            out += cp == '&' ? std::string("&-") : std::string(1, static_cast<char>(cp));
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 becomes 0xF600 here; its upper bits 0x3D give the unit 0xD83D and its low
            // ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            units.push_back(static_cast<uint16_t>(0xD800 | (cp >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<uint16_t>(cp));
        }
    }
    if (!units.empty()) utf7Flush(out, units);
    return out;
}

Result<std::string> decodeMailboxName(std::string_view s) {
    const Error bad("mailbox name: invalid modified UTF-7");
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return bad;
        if (c != '&') {
            out += c;
            ++i;
            continue;
        }
        size_t end = s.find('-', i + 1);
        if (end == std::string_view::npos) return bad;
        if (end == i + 1) {
            out += '&';
            i = end + 1;
            continue;
        }
        uint32_t acc = 0;
        // Bits of acc not yet used. One unit takes three characters, 18 bits, and leaves 2; two
        // units take six and leave 4. Six or more left at the end mean a surplus character.
        int bits = 0;
        uint32_t high = 0;  // pending high surrogate
        bool any = false;
        for (size_t k = i + 1; k < end; ++k) {
            int v = utf7Value(s[k]);
            if (v < 0) return bad;
            acc = ((acc << 6) | static_cast<uint32_t>(v)) & 0xFFFFFF;
            bits += 6;
            if (bits < 16) continue;
            bits -= 16;
            uint32_t u = (acc >> bits) & 0xFFFF;
            // Zero can mean "none pending" because a stored high surrogate is at least 0xD800.
            if (high) {
                if (u < 0xDC00 || u > 0xDFFF) return bad;
                text::appendUTF8(out, 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00));
                high = 0;
            } else if (u >= 0xD800 && u <= 0xDBFF) {
                high = u;
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                return bad;
            } else {
                // Printable ASCII must be written directly, never shifted.
                if (u >= 0x20 && u <= 0x7E) return bad;
                text::appendUTF8(out, u);
            }
            any = true;
        }
        // What is left after the last unit is padding: fewer than 6 bits, all zero.
        if (high || !any || bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return bad;
        i = end + 1;
    }
    return out;
}

}  // namespace qv::mail::imap
