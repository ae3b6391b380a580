/*
 * Folds text into the bytes that searches compare, and looks for an already folded needle in a
 * text. appendSearchFolded lowers ASCII itself and looks other code points up in a sorted table.
 * searchFoldedContains compares in place while the text is ASCII; on meeting a byte beyond it, it
 * hands over to foldedFind, which folds the whole text into a per-thread buffer. Both routes must
 * lower ASCII alike, or a match would depend on whether the text holds an accent.
 */
#include "util/search_fold.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "util/utf8_decode.hpp"

namespace qv::text {

namespace {

struct FoldEntry {
    char32_t cp;
    const char* folded;
};

// Entries must stand in ascending order of cp, because foldedOf finds them by binary search.
constexpr FoldEntry kFold[] = {
#include "util/search_fold_table.inc"
};

// Null means the code point has no entry and is copied as it is; an empty string would drop it
// instead.
const char* foldedOf(char32_t cp) {
    const auto it = std::lower_bound(std::begin(kFold), std::end(kFold), cp,
                                     [](const FoldEntry& e, char32_t c) { return e.cp < c; });
    return it != std::end(kFold) && it->cp == cp ? it->folded : nullptr;
}

}  // namespace

void appendSearchFolded(std::string& out, std::string_view in) {
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        // Runs of ASCII only lower their capitals: the common case, kept tight.
        while (i < n && s[i] < 0x80) {
            const unsigned char c = s[i++];
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        }
        if (i >= n) break;
        char32_t cp = 0;
        const size_t len = detail::decodeUTF8(s + i, n - i, cp);
        if (len == 0) {
            out.push_back(static_cast<char>(s[i++]));
            continue;
        }
        if (const char* f = foldedOf(cp)) out.append(f);
        else out.append(reinterpret_cast<const char*>(s + i), len);
        i += len;
    }
}

std::string searchFold(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    appendSearchFolded(out, in);
    return out;
}

namespace {

constexpr auto kLowerASCII = [] {
    std::array<unsigned char, 128> t{};
    for (int c = 0; c < 128; ++c) t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return t;
}();

bool foldedFind(std::string_view text, std::string_view needle) {
    thread_local std::string buf;
    // The folding appends, so the previous text must go first; the capacity stays for the next
    // call.
    buf.clear();
    appendSearchFolded(buf, text);
    return std::string_view(buf).find(needle) != std::string_view::npos;
}

}  // namespace

bool searchFoldedContains(std::string_view text, std::string_view needle) {
    if (needle.empty()) return true;
    // Plain ASCII text folds to its lower case in place: searched without a copy, as a LIKE
    // scans. The first byte beyond ASCII sends the whole text through the folding.
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const auto* w = reinterpret_cast<const unsigned char*>(needle.data());
    const size_t n = text.size(), m = needle.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = s[i];
        if (c >= 0x80) return foldedFind(text, needle);
        if (kLowerASCII[c] != w[0]) continue;
        size_t k = 1;
        for (; k < m && i + k < n; ++k) {
            const unsigned char d = s[i + k];
            // This byte may fold to a letter the needle expects, so a mismatch cannot be concluded
            // here.
            if (d >= 0x80) return foldedFind(text, needle);
            if (kLowerASCII[d] != w[k]) break;
        }
        if (k == m) return true;
    }
    return false;
}

}  // namespace qv::text
