// Owner-only temporary files for request bodies that are too large to keep in memory.
#pragma once

#include <string>

#include "util/result.hpp"

namespace qv::http {

// A new file readable and writable by the owner only (0600), already unlinked where the
// system allows it, so nothing is left behind when the process dies. The caller owns the
// descriptor. Folder: `folder` when given and usable (a file meant to be kept under a name
// there later), else $TMPDIR, else /tmp.
Result<int> openTempFile(const std::string& folder = {});

}  // namespace qv::http
