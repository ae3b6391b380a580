// Files written whole: a temporary file beside the target with the final mode, synced, then
// moved into place, so readers see the old file or the new one and never a part of it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv {

// Replaces path (or creates it). Errors: "<step> <path>: <cause>".
Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// Creates path only when nothing is there yet (link() refuses an existing name where rename()
// would replace it): an existing file is an error of kind ErrorKind::Exists and stays untouched.
Status createFileAtomic(const std::string& path, std::string_view content, mode_t mode);

}  // namespace qv
