// Read-only file trees for the static file server and the asset fingerprint: the tree
// embedded in the executable, or a folder on disk. Names are cleaned absolute paths
// ("/", "/css/app.css"); a source never leaves its root.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embed/embed.hpp"
#include "util/result.hpp"

namespace qv::http {

// Error kinds of the sources.
inline constexpr ErrorKind kNotFoundKind = ErrorKind::NotFound;
inline constexpr ErrorKind kPermissionKind = ErrorKind::Permission;

struct FileInfo {
    bool isDir = false;
    uint64_t size = 0;
    std::optional<std::chrono::system_clock::time_point> modTime;  // none for embedded files
};

struct DirEntry {
    std::string name;  // one path element
    bool isDir = false;
};

// The bytes of a file: a view into the executable, or text read from disk.
struct FileContent {
    std::string owned;      // read from disk
    std::string_view data;  // static bytes, when isStatic
    bool isStatic = false;
    std::string_view bytes() const { return isStatic ? data : std::string_view(owned); }
};

class FileSource {
public:
    virtual ~FileSource() = default;
    virtual Result<FileInfo> stat(std::string_view name) const = 0;
    virtual Result<FileContent> read(std::string_view name) const = 0;
    // Entries in ascending byte order of their names.
    virtual Result<std::vector<DirEntry>> list(std::string_view dir) const = 0;
    // The lower-case hex SHA-256 of what walkFiles passes (each path, then its bytes) when the
    // source knows it without reading its files, as an embedded tree does; else empty.
    virtual std::string_view digest() const { return {}; }
};

std::shared_ptr<const FileSource> embeddedSource(const embed::Tree& tree);
std::shared_ptr<const FileSource> diskSource(std::string root);

// Depth-first walk in ascending name order, calling fn(relativePath, content) for every
// file ("css/app.css"). A failing read or listing ends the walk there, silently.
void walkFiles(const FileSource& src, const std::function<void(std::string_view, std::string_view)>& fn);

}  // namespace qv::http
