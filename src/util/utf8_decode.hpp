// The UTF-8 decoding step shared by the Unicode folds of util/.
#pragma once

#include <cstddef>

namespace qv::text::detail {

// Length of the UTF-8 sequence at s[0..n) (n > 0) and its code point; 0 when it is not valid
// UTF-8 (a stray or cut sequence, an overlong form, a value beyond U+10FFFF).
inline size_t decodeUTF8(const unsigned char* s, size_t n, char32_t& cp) {
    const unsigned char b = s[0];
    size_t len;
    if (b >= 0xF0 && b <= 0xF4) {
        len = 4, cp = b & 0x07;
    } else if (b >= 0xE0) {
        len = 3, cp = b & 0x0F;
    } else if (b >= 0xC2 && b < 0xE0) {
        len = 2, cp = b & 0x1F;
    } else {
        return 0;
    }
    if (len > n) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    return len;
}

}  // namespace qv::text::detail
