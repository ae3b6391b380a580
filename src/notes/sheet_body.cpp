#include "notes/sheet_body.hpp"

#include <array>
#include <cstdint>

namespace qv::notes {

namespace {

constexpr std::array<int8_t, 256> decodeTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
}

constexpr std::array<int8_t, 256> kDecode = decodeTable();

// Standard (padded) base64; CR and LF anywhere are skipped.
std::optional<std::string> decodeBase64(std::string_view in) {
    std::string clean;
    clean.reserve(in.size());
    for (char c : in)
        if (c != '\r' && c != '\n') clean += c;
    if (clean.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(clean.size() / 4 * 3);
    for (size_t i = 0; i < clean.size(); i += 4) {
        const bool last = i + 4 == clean.size();
        int pad = 0;
        uint32_t word = 0;
        for (size_t j = 0; j < 4; ++j) {
            const char c = clean[i + j];
            if (c == '=') {
                // Padding only in the last quantum, only in its last two places, only at its end.
                if (!last || j < 2) return std::nullopt;
                ++pad;
                word <<= 6;
                continue;
            }
            if (pad > 0) return std::nullopt;
            const int8_t v = kDecode[static_cast<unsigned char>(c)];
            if (v < 0) return std::nullopt;
            word = (word << 6) | static_cast<uint32_t>(v);
        }
        out += static_cast<char>((word >> 16) & 0xff);
        if (pad < 2) out += static_cast<char>((word >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(word & 0xff);
    }
    return out;
}

}  // namespace

std::optional<std::string> DecodeSheetBody(std::string_view body) {
    if (body.substr(0, kSheetXLSXPrefix.size()) != kSheetXLSXPrefix) return std::string(body);
    return decodeBase64(body.substr(kSheetXLSXPrefix.size()));
}

}  // namespace qv::notes
