// File steps of writing and checking archives: owner-only creation, flushing, the digest.
#pragma once

#include <string>

#include "util/result.hpp"

namespace qv::admin::archive {

// The folder archives are written into: made owner-only with its missing parents, or narrowed
// to 0700 when it is wider. Errors: util/owner_only_folder.hpp's ("<path>: <reason>").
Status makeArchiveFolder(const std::string& dir);
// Creates `path` empty with mode 0600, failing when it exists.
Status createPrivateFile(const std::string& path);
// fsync of the file, then rename over `to`, then fsync of the folder.
Status flushAndRename(const std::string& from, const std::string& to);
// SHA-256 of the whole file, streamed, as lower-case hex.
Result<std::string> sha256File(const std::string& path);

}  // namespace qv::admin::archive
