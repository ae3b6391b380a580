#include "desktop/base64.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace qv::desktop {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::array<int, 256> table(std::string_view alphabet) {
    std::array<int, 256> t;
    t.fill(-1);
    for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return t;
}

Error illegal(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

// Decodes `groups` whole groups of checked characters into out (3 bytes each).
void decodeWhole(const unsigned char* c, size_t groups, const std::array<int, 256>& t, char* out) {
    for (size_t g = 0; g < groups; ++g, c += 4, out += 3) {
        const uint32_t v = (static_cast<uint32_t>(t[c[0]]) << 18) | (static_cast<uint32_t>(t[c[1]]) << 12) |
                           (static_cast<uint32_t>(t[c[2]]) << 6) | static_cast<uint32_t>(t[c[3]]);
        out[0] = static_cast<char>(v >> 16);
        out[1] = static_cast<char>(v >> 8);
        out[2] = static_cast<char>(v);
    }
}

// Decodes `text` (no padding) whose length leaves 0, 2 or 3 characters in the last group,
// appending to `out`; on failure `out` is left as it was.
Status appendGroups(std::string_view text, const std::array<int, 256>& t, size_t padAt, std::string& out) {
    if (text.size() % 4 == 1) return illegal(text.size() - 1);
    const size_t start = out.size();
    // Whole groups through a small buffer: page files run to tens of megabytes, and the caller
    // has usually reserved room for them.
    const size_t whole = text.size() / 4;
    char buf[48 * 1024];
    size_t used = 0;
    for (size_t g = 0; g < whole; ++g) {
        const auto* c = reinterpret_cast<const unsigned char*>(text.data() + g * 4);
        const int a = t[c[0]], b = t[c[1]], d = t[c[2]], e = t[c[3]];
        if ((a | b | d | e) < 0) {
            out.resize(start);
            for (size_t i = g * 4;; ++i)
                if (t[static_cast<unsigned char>(text[i])] < 0) return illegal(i);
        }
        decodeWhole(c, 1, t, buf + used);
        used += 3;
        if (used == sizeof buf) {
            out.append(buf, used);
            used = 0;
        }
    }
    out.append(buf, used);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = whole * 4; i < text.size(); ++i) {
        const int v = t[static_cast<unsigned char>(text[i])];
        if (v < 0) {
            out.resize(start);
            return illegal(i);
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        out.resize(start);
        return illegal(padAt ? padAt - 1 : text.size() - 1);
    }
    return Status::Ok();
}

Result<std::string> decodeGroups(std::string_view text, const std::array<int, 256>& t, size_t padAt) {
    std::string out;
    if (Status st = appendGroups(text, t, padAt, out); !st) return st.error();
    return out;
}

const std::array<int, 256>& stdTable() {
    static const auto t = table(kStd);
    return t;
}

}  // namespace

Result<std::string> decodeStdBase64(std::string_view text) {
    std::string out;
    if (Status st = appendStdBase64(text, out); !st) return st.error();
    return out;
}

Status appendStdBase64(std::string_view text, std::string& out) {
    if (text.size() % 4 != 0) return illegal(text.size() / 4 * 4);
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    std::string_view body = text.substr(0, text.size() - pad);
    return appendGroups(body, stdTable(), pad ? body.size() : 0, out);
}

Result<StdBase64Source> StdBase64Source::Open(std::string_view text) {
    if (text.size() % 4 != 0) return illegal(text.size() / 4 * 4);
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    const std::string_view body = text.substr(0, text.size() - pad);
    const auto& t = stdTable();
    for (size_t i = 0; i < body.size(); ++i)
        if (t[static_cast<unsigned char>(body[i])] < 0) return illegal(i);
    StdBase64Source s;
    s.groups_ = body.substr(0, body.size() / 4 * 4);
    // The partial group's bits past its last byte must be zero, as in decodeStdBase64.
    if (Status st = appendGroups(body.substr(s.groups_.size()), t, pad ? body.size() - s.groups_.size() : 0, s.tail_);
        !st)
        return illegal(body.size() - 1);
    s.size_ = s.groups_.size() / 4 * 3 + s.tail_.size();
    return s;
}

size_t StdBase64Source::read(char* out, size_t room) {
    const auto& t = stdTable();
    size_t n = 0;
    while (n < room) {
        if (pendingAt_ < pending_.size()) {
            const size_t k = std::min(room - n, pending_.size() - pendingAt_);
            std::memcpy(out + n, pending_.data() + pendingAt_, k);
            pendingAt_ += k;
            n += k;
        } else if (at_ < groups_.size() && room - n >= 3) {
            const size_t groups = std::min((groups_.size() - at_) / 4, (room - n) / 3);
            decodeWhole(reinterpret_cast<const unsigned char*>(groups_.data() + at_), groups, t, out + n);
            at_ += groups * 4;
            n += groups * 3;
        } else if (at_ < groups_.size()) {  // less room than a group: its bytes wait for the next read
            pending_.assign(3, '\0');
            decodeWhole(reinterpret_cast<const unsigned char*>(groups_.data() + at_), 1, t, pending_.data());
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

Result<std::string> decodeRawURLBase64(std::string_view text) {
    static const auto t = table(kURL);
    return decodeGroups(text, t, 0);
}

std::string encodeRawURLBase64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(kURL[(n >> s) & 63]);
    }
    if (i < bytes.size()) {
        uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(kURL[(n >> 18) & 63]);
        out.push_back(kURL[(n >> 12) & 63]);
        if (i + 1 < bytes.size()) out.push_back(kURL[(n >> 6) & 63]);
    }
    return out;
}

}  // namespace qv::desktop
