// What the stores of shared items (notes, files) have in common: the form share targets are
// stored and compared in, the owner comparison, and the refusal of a caller without the right.
//
// Share targets are stored lower-cased, so the viewer's address is lower-cased before every
// comparison with them: SQLite compares bytes, MariaDB by its collation, and both must agree.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/text.hpp"

namespace qv::store {

// The form of an address that share targets are compared with.
inline std::string shareTarget(std::string_view address) { return text::toLower(text::trimSpace(address)); }

// Whether the viewer owns an item stored for `owner` (letter case ignored).
inline bool isOwnerAddress(std::string_view owner, std::string_view viewer) {
    // Lists ask this per row: ASCII addresses compare without building lower-cased copies.
    auto ascii = [](std::string_view s) {
        for (char c : s)
            if (static_cast<unsigned char>(c) >= 0x80) return false;
        return true;
    };
    if (ascii(owner) && ascii(viewer)) return text::equalFoldASCII(owner, viewer);
    return text::toLower(owner) == text::toLower(viewer);
}

// "not authorized", kind Forbidden: the caller may see the item but lacks the right.
inline Error notAuthorized() { return Error("not authorized", ErrorKind::Forbidden); }

}  // namespace qv::store
