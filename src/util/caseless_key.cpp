#include "util/caseless_key.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "util/text.hpp"
#include "util/utf8_decode.hpp"

namespace qv::text {

namespace {

struct KeyEntry {
    char32_t cp;
    const char* decomposed;  // empty: the code point itself
    const char* caseless;    // empty: the code point itself
};

constexpr KeyEntry kKey[] = {
#include "util/caseless_key_table.inc"
};

struct ClassRange {
    char32_t first, last;
    uint8_t ccc;
};

constexpr ClassRange kClasses[] = {
#include "util/combining_class_table.inc"
};

// An invalid byte travels as a value past every code point, so that it comes out unchanged.
constexpr char32_t kRawByte = 0x110000;

const KeyEntry* entryOf(char32_t cp) {
    const auto it =
        std::lower_bound(std::begin(kKey), std::end(kKey), cp, [](const KeyEntry& e, char32_t c) { return e.cp < c; });
    return it != std::end(kKey) && it->cp == cp ? it : nullptr;
}

uint8_t combiningClass(char32_t cp) {
    if (cp < 0x300 || cp >= kRawByte) return 0;
    const auto it = std::upper_bound(std::begin(kClasses), std::end(kClasses), cp,
                                     [](char32_t c, const ClassRange& r) { return c < r.first; });
    if (it == std::begin(kClasses)) return 0;
    const ClassRange& r = *std::prev(it);
    return cp <= r.last ? r.ccc : 0;
}

// The code point at s[i..n) and its length; an invalid byte, or a surrogate (no character), as a
// raw byte of length 1.
size_t nextCodePoint(const unsigned char* s, size_t i, size_t n, char32_t& cp) {
    if (s[i] < 0x80) {
        cp = s[i];
        return 1;
    }
    const size_t len = detail::decodeUTF8(s + i, n - i, cp);
    if (len == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = kRawByte + s[i];
        return 1;
    }
    return len;
}

// Appends the code points of a UTF-8 text from the tables.
void appendDecoded(std::vector<char32_t>& out, std::string_view utf8) {
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        i += nextCodePoint(s, i, utf8.size(), cp);
        out.push_back(cp);
    }
}

// Hangul syllables decompose by rule into their jamo.
constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kVCount = 21, kTCount = 28, kSCount = 11172;

void appendHangul(std::vector<char32_t>& out, char32_t cp) {
    const char32_t s = cp - kSBase;
    out.push_back(kLBase + s / (kVCount * kTCount));
    out.push_back(kVBase + (s % (kVCount * kTCount)) / kTCount);
    if (s % kTCount) out.push_back(kTBase + s % kTCount);
}

// Canonical ordering: each run of marks sorted by combining class, stably.
void reorder(std::vector<char32_t>& cps) {
    size_t i = 0;
    while (i < cps.size()) {
        if (combiningClass(cps[i]) == 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < cps.size() && combiningClass(cps[j]) != 0) ++j;
        std::stable_sort(cps.begin() + static_cast<std::ptrdiff_t>(i), cps.begin() + static_cast<std::ptrdiff_t>(j),
                         [](char32_t a, char32_t b) { return combiningClass(a) < combiningClass(b); });
        i = j;
    }
}

}  // namespace

std::string caselessKey(std::string_view in) {
    // Plain ASCII only lowers its capitals: the common case, without tables.
    if (std::all_of(in.begin(), in.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return toLowerASCII(in);
    // Decomposed and ordered first, so that a mark which case folding turns into a letter (the
    // Greek iota subscript) is folded where canonical order puts it.
    std::vector<char32_t> decomposed;
    decomposed.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    for (size_t i = 0; i < in.size();) {
        char32_t cp = 0;
        i += nextCodePoint(s, i, in.size(), cp);
        if (cp >= kSBase && cp < kSBase + kSCount) appendHangul(decomposed, cp);
        else if (const KeyEntry* e = entryOf(cp); e && *e->decomposed) appendDecoded(decomposed, e->decomposed);
        else decomposed.push_back(cp);
    }
    reorder(decomposed);
    std::vector<char32_t> folded;
    folded.reserve(decomposed.size());
    for (char32_t cp : decomposed) {
        if (cp >= 'A' && cp <= 'Z') folded.push_back(cp + 32);
        else if (const KeyEntry* e = entryOf(cp); e && *e->caseless) appendDecoded(folded, e->caseless);
        else folded.push_back(cp);
    }
    reorder(folded);
    std::string out;
    out.reserve(in.size());
    for (char32_t cp : folded) {
        if (cp >= kRawByte) out.push_back(static_cast<char>(cp - kRawByte));
        else appendUTF8(out, cp);
    }
    return out;
}

}  // namespace qv::text
