/*
 * Turns bytes into padded base64 text and back. Encoding sizes the output first and then fills it
 * through a raw pointer, three bytes at a time. Decoding looks characters up in a table built at
 * compile time from the same alphabet and gathers them in groups of four; the first one out of
 * place ends the call with an error giving its position.
 */
#include "mail/outbox/base64.hpp"

#include <array>
#include <cstdint>

namespace qv::mail::outbox {

namespace {

constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of the alphabet: 0 to 63 for its characters, -1 for other bytes. "=" is among those, so
// the decoder has to handle it before the lookup.
constexpr std::array<int8_t, 256> b64DecodeTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64Alphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kB64Decode = b64DecodeTable();

Error b64Illegal(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

std::string base64Encode(std::string_view in) {
    std::string out;
    out.resize((in.size() + 2) / 3 * 4);
    base64EncodeInto(in, out.data());
    return out;
}

// The caller supplies (n + 2) / 3 * 4 characters of room; no terminator is written.
void base64EncodeInto(std::string_view in, char* o) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        *o++ = kB64Alphabet[(v >> 18) & 63];
        *o++ = kB64Alphabet[(v >> 12) & 63];
        *o++ = kB64Alphabet[(v >> 6) & 63];
        *o++ = kB64Alphabet[v & 63];
    }
    // One or two bytes left over still fill a group of four: "M" (0x4D) gives the sextets 19 and
    // 16, hence "TQ==".
    if (size_t rest = in.size() - i; rest > 0) {
        uint32_t v = uint32_t(p[i]) << 16;
        if (rest == 2) v |= uint32_t(p[i + 1]) << 8;
        *o++ = kB64Alphabet[(v >> 18) & 63];
        *o++ = kB64Alphabet[(v >> 12) & 63];
        *o++ = rest == 2 ? kB64Alphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
}

Result<std::string> base64Decode(std::string_view in) {
    std::string out;
    out.reserve(in.size() / 4 * 3);
    uint32_t acc = 0;
    int have = 0;  // sextets in the current quantum
    int pads = 0;  // '=' seen in the current quantum
    bool ended = false;
    size_t last = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '\r' || c == '\n') continue;
        last = i;
        if (ended) return b64Illegal(i);
        if (c == '=') {
            // A group needs two symbols to carry one byte, so "=" cannot be its first or second
            // character.
            if (have + pads < 2) return b64Illegal(i);
            ++pads;
            if (have + pads == 4) {
                // Two symbols hold 12 bits, the top 8 being the byte: "TQ" is 1232, and 1232 >> 4
                // is 77, "M". The 4 spare bits are dropped unchecked.
                if (have == 2) out.push_back(static_cast<char>((acc >> 4) & 0xFF));
                if (have == 3) {
                    out.push_back(static_cast<char>((acc >> 10) & 0xFF));
                    out.push_back(static_cast<char>((acc >> 2) & 0xFF));
                }
                ended = true;
            }
            continue;
        }
        if (pads > 0) return b64Illegal(i);
        const int8_t v = kB64Decode[c];
        if (v < 0) return b64Illegal(i);
        acc = (acc << 6) | static_cast<uint32_t>(v);
        if (++have == 4) {
            out.push_back(static_cast<char>((acc >> 16) & 0xFF));
            out.push_back(static_cast<char>((acc >> 8) & 0xFF));
            out.push_back(static_cast<char>(acc & 0xFF));
            acc = 0;
            have = 0;
        }
    }
    // Input that stops inside a group is reported just after its last character that is not a line
    // break: "TWF" fails at byte 3.
    if (!ended && (have > 0 || pads > 0)) return b64Illegal(have + pads > 0 ? last + 1 : in.size());
    return out;
}

}  // namespace qv::mail::outbox
