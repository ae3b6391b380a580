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
    // files must be sorted by path.
    constexpr Tree(const File* files, size_t count) : files_(files, count) {}
    const File* find(std::string_view path) const;
    std::span<const File> files() const { return files_; }
    // Files whose path starts with prefix (e.g. "pages/"), in path order.
    std::span<const File> under(std::string_view prefix) const;

private:
    std::span<const File> files_;
};

}  // namespace qv::embed
