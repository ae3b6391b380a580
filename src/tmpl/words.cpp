/*
 * Splits UTF-8 text at white space by looking at its bytes: fields walks the text with spaceAt,
 * whose result is the width to skip, so a multi-byte space is passed whole. The words are views
 * into the caller's text, which must outlive them.
 */
#include "tmpl/words.hpp"

namespace qv::tmpl::detail {

size_t spaceAt(std::string_view s, size_t i) {
    // Past the end this gives 0, which matches no byte tested below, so a sequence cut short is no
    // space.
    auto b = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    unsigned c = b(i);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
    if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(i + 1) == 0x80) {
        unsigned d = b(i + 2);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
    }
    if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
    return 0;
}

std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        size_t n = spaceAt(s, i);
        if (n) {
            // Only an open word is pushed, so runs of spaces give no empty words: " a  b " gives
            // "a" and "b".
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
            i += n;
        } else {
            if (start == std::string_view::npos) start = i;
            ++i;
        }
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

}  // namespace qv::tmpl::detail
