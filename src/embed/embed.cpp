/*
 * Binary searches a path-sorted file table and answers with pointers and spans into it, not
 * copies.
 */
#include "embed/embed.hpp"

#include <algorithm>

namespace qv::embed {

const File* Tree::find(std::string_view path) const {
    auto it = std::lower_bound(files_.begin(), files_.end(), path,
                               [](const File& f, std::string_view p) { return f.path < p; });
    // A miss can land on a neighbour: with "a" and "c" stored, "b" stops at "c".
    if (it == files_.end() || it->path != path) return nullptr;
    return &*it;
}

std::span<const File> Tree::under(std::string_view prefix) const {
    auto lo = std::lower_bound(files_.begin(), files_.end(), prefix,
                               [](const File& f, std::string_view p) { return f.path < p; });
    // Sorting keeps matches adjacent, so the first mismatch ends the run; an empty prefix takes in
    // every file.
    auto hi = lo;
    while (hi != files_.end() && hi->path.substr(0, prefix.size()) == prefix) ++hi;
    return std::span<const File>(lo, hi);
}

}  // namespace qv::embed
