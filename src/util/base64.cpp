/*
 * Converts between bytes and base64 text, using value tables built at compile time. Encoding goes
 * through encodeInto, which MimeLines calls for one line at a time, carrying over bytes that do
 * not fill a line; finish must follow the last feed, or those bytes are never written. Decoding
 * goes through walk, which checks and emits in one pass, so output may already exist when an error
 * is found. Source runs walk once to check and count, which lets read decode whole groups without
 * checking again.
 */
#include "util/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace qv::base64 {

namespace {

constexpr std::string_view kStandardChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::string_view chars(Alphabet a) { return a == Alphabet::Url ? kUrlChars : kStandardChars; }

// Maps each byte to its sextet, 0 to 63, or to -1 outside the alphabet. "=" and line breaks are -1
// too, so walk must deal with them before the lookup where they are allowed.
constexpr std::array<int8_t, 256> valueTable(std::string_view alphabet) {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kStandardValues = valueTable(kStandardChars);
constexpr auto kUrlValues = valueTable(kUrlChars);

const std::array<int8_t, 256>& values(Alphabet a) { return a == Alphabet::Url ? kUrlValues : kStandardValues; }

Error illegal(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

// Checks and decodes `in`, handing each decoded byte to put(char); the one walk behind every
// decoder here, so that they refuse the same texts with the same positions.
template <class Put>
Status walk(std::string_view in, const Decode& how, Put&& put) {
    const auto& t = values(how.form.alphabet);
    const bool padded = how.form.padded;
    // With line breaks skipped, the raw length says nothing about the groups, so these checks are
    // left to the end of the walk. A padded text of 10 characters fails at byte 8, an unpadded one
    // of 5 at byte 4.
    if (!how.skipLineBreaks) {
        if (padded && in.size() % 4 != 0) return illegal(in.size() / 4 * 4);
        if (!padded && in.size() % 4 == 1) return illegal(in.size() - 1);
    }
    uint32_t acc = 0;
    int have = 0;      // sextets in the current group
    int pads = 0;      // "=" seen, all in the last group
    size_t padAt = 0;  // the first of them
    size_t lastData = 0;
    size_t last = 0;  // the last character not skipped
    for (size_t i = 0; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (how.skipLineBreaks && (c == '\r' || c == '\n')) continue;
        last = i;
        if (pads > 0) {
            // Only more padding may follow padding, up to a whole group.
            if (c == '=' && have + pads < 4) {
                ++pads;
                continue;
            }
            return illegal(padAt);
        }
        if (c == '=' && padded) {
            // One byte needs two sextets, so padding can only be the third or fourth character of
            // a group.
            if (have < 2) return illegal(i);
            padAt = i;
            pads = 1;
            continue;
        }
        const int8_t v = t[c];
        if (v < 0) return illegal(i);
        lastData = i;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        if (++have == 4) {
            put(static_cast<char>((acc >> 16) & 0xFF));
            put(static_cast<char>((acc >> 8) & 0xFF));
            put(static_cast<char>(acc & 0xFF));
            acc = 0;
            have = 0;
        }
    }
    if (have == 0) return Status::Ok();
    // A lone sextet holds 6 bits, too few for a byte. The position follows the last character that
    // counted, so skipped line breaks at the end do not move it.
    if (have == 1 || (padded && have + pads != 4)) return illegal(last + 1);
    // Two sextets hold 12 bits, one byte and 4 spare; three hold 18, two bytes and 2 spare. "QR=="
    // gives 16 * 64 + 17 = 1041, whose low 4 bits are 1: refused at byte 1 when canonical,
    // otherwise decoded as 1041 >> 4 = 65, "A".
    if (how.canonical && (acc & (have == 2 ? 0xF : 0x3)) != 0) return illegal(lastData);
    if (have == 2) {
        put(static_cast<char>((acc >> 4) & 0xFF));
    } else {
        put(static_cast<char>((acc >> 10) & 0xFF));
        put(static_cast<char>((acc >> 2) & 0xFF));
    }
    return Status::Ok();
}

// Decodes `groups` whole groups of already checked standard characters (3 bytes each).
void decodeGroups(const char* text, size_t groups, char* out) {
    const auto* c = reinterpret_cast<const unsigned char*>(text);
    for (size_t g = 0; g < groups; ++g, c += 4, out += 3) {
        const uint32_t v = (static_cast<uint32_t>(kStandardValues[c[0]]) << 18) |
                           (static_cast<uint32_t>(kStandardValues[c[1]]) << 12) |
                           (static_cast<uint32_t>(kStandardValues[c[2]]) << 6) |
                           static_cast<uint32_t>(kStandardValues[c[3]]);
        out[0] = static_cast<char>(v >> 16);
        out[1] = static_cast<char>(v >> 8);
        out[2] = static_cast<char>(v);
    }
}

constexpr size_t kLineBytes = 57;
constexpr size_t kLineChars = 76;

}  // namespace

size_t encodedLength(size_t n, Form form) {
    // For 4 bytes: 8 characters padded, 4 + 2 = 6 unpadded.
    return form.padded ? (n + 2) / 3 * 4 : n / 3 * 4 + (n % 3 ? n % 3 + 1 : 0);
}

std::string encode(std::string_view bytes, Form form) {
    std::string out(encodedLength(bytes.size(), form), '\0');
    encodeInto(bytes, out.data(), form);
    return out;
}

void encodeInto(std::string_view bytes, char* o, Form form) {
    const std::string_view a = chars(form.alphabet);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        *o++ = a[(v >> 18) & 63];
        *o++ = a[(v >> 12) & 63];
        *o++ = a[(v >> 6) & 63];
        *o++ = a[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest == 0) return;
    // The absent bytes count as zero, which leaves the spare bits zero as canonical decoding
    // demands.
    uint32_t v = uint32_t(p[i]) << 16;
    if (rest == 2) v |= uint32_t(p[i + 1]) << 8;
    *o++ = a[(v >> 18) & 63];
    *o++ = a[(v >> 12) & 63];
    if (rest == 2) *o++ = a[(v >> 6) & 63];
    if (!form.padded) return;
    if (rest == 1) *o++ = '=';
    *o++ = '=';
}

void MimeLines::feed(std::string_view piece) {
    // One growth step for the whole piece (an in-memory part comes as one piece).
    out_.reserve(out_.size() + (piece.size() + kLineBytes) / kLineBytes * (kLineChars + 2) + 256);
    // Carried bytes come first in the output, so they are filled up to a full line before the rest
    // of the piece. As 57 is a multiple of 3, full lines never contain padding.
    if (!carry_.empty()) {
        const size_t take = std::min(kLineBytes - carry_.size(), piece.size());
        carry_.append(piece.substr(0, take));
        piece.remove_prefix(take);
        if (carry_.size() < kLineBytes) return;
        line(carry_);
        carry_.clear();
    }
    while (piece.size() >= kLineBytes) {
        line(piece.substr(0, kLineBytes));
        piece.remove_prefix(kLineBytes);
    }
    carry_.assign(piece);
}

void MimeLines::finish() {
    // With nothing carried no line is written, so empty input gives no output.
    if (!carry_.empty()) line(carry_);
    carry_.clear();
}

void MimeLines::line(std::string_view bytes) {
    char buf[kLineChars + 2];
    const size_t n = encodedLength(bytes.size());
    encodeInto(bytes, buf);
    buf[n] = '\r';
    buf[n + 1] = '\n';
    out_.append(buf, n + 2);
}

Result<std::string> decode(std::string_view text, Decode how) {
    std::string out;
    if (Status st = decodeAppend(text, out, how); !st) return st.error();
    return out;
}

Status decodeAppend(std::string_view text, std::string& out, Decode how) {
    const size_t start = out.size();
    out.reserve(start + text.size() / 4 * 3 + 3);
    Status st = walk(text, how, [&out](char c) { out.push_back(c); });
    // Takes back the bytes that walk emitted before it met the fault.
    if (!st) out.resize(start);
    return st;
}

Result<Source> Source::Open(std::string_view text) {
    size_t n = 0;
    if (Status st = walk(text, Decode{}, [&n](char) { ++n; }); !st) return st.error();
    Source s;
    const bool padded = !text.empty() && text.back() == '=';
    // The check has shown that a padded text is whole groups, so its last four characters hold all
    // the padding. "QUJDRA==" leaves "QUJD" here and "D" in tail_, with size_ 4.
    s.groups_ = text.substr(0, padded ? text.size() - 4 : text.size());
    if (padded) s.tail_ = *decode(text.substr(s.groups_.size()));
    s.size_ = n;
    return s;
}

size_t Source::read(char* out, size_t room) {
    size_t n = 0;
    // Each round hands out bytes or refills pending_, and it is refilled only once used up, which
    // keeps the bytes in order. A room of 0 also returns 0, whatever is left.
    while (n < room) {
        if (pendingAt_ < pending_.size()) {
            const size_t k = std::min(room - n, pending_.size() - pendingAt_);
            std::memcpy(out + n, pending_.data() + pendingAt_, k);
            pendingAt_ += k;
            n += k;
        } else if (at_ < groups_.size() && room - n >= 3) {
            // With four groups left and room for 10 bytes, three groups go straight to the output;
            // the fourth is decoded into pending_, which gives one byte now and keeps two.
            const size_t groups = std::min((groups_.size() - at_) / 4, (room - n) / 3);
            decodeGroups(groups_.data() + at_, groups, out + n);
            at_ += groups * 4;
            n += groups * 3;
        } else if (at_ < groups_.size()) {  // less room than a group: its bytes wait for the next read
            pending_.assign(3, '\0');
            decodeGroups(groups_.data() + at_, 1, pending_.data());
            pendingAt_ = 0;
            at_ += 4;
        } else if (!tailQueued_) {
            pending_ = tail_;
            pendingAt_ = 0;
            tailQueued_ = true;
        } else {
            break;
        }
    }
    return n;
}

}  // namespace qv::base64
