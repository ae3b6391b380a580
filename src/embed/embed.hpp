// Read-only file trees carried inside the executable (templates, static assets, schema
// texts). Each tree is generated at build time by qv_embed() in cmake/Embed.cmake.
// Data lives in the binary's read-only section for the life of the process; thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace qv::embed {

struct File {
    std::string_view path;  // relative to the tree's root, '/' separated, no leading '/'
    std::string_view data;
};

class Tree {
public:
    // files must be sorted by path. digest: the tree's fingerprint when it is known (see digest()).
    constexpr Tree(const File* files, size_t count, std::string_view digest = {})
        : files_(files, count), digest_(digest) {}
    const File* find(std::string_view path) const;
    std::span<const File> files() const { return files_; }
    // Files whose path starts with prefix (e.g. "pages/"), in path order.
    std::span<const File> under(std::string_view prefix) const;
    // Lower-case hex SHA-256 of every file's path and then its bytes, depth-first with each
    // folder's names (folders and files alike) in ascending byte order; computed when the tree
    // is built. Empty for a tree made without it.
    std::string_view digest() const { return digest_; }

private:
    std::span<const File> files_;
    std::string_view digest_;
};

}  // namespace qv::embed
