// File and folder helpers of the desktop shell: the user's configuration folder, owner-only
// files written whole (util/file_write.hpp).
#pragma once

#include <string>

#include "config/env.hpp"
#include "util/file_write.hpp"
#include "util/result.hpp"

namespace qv::desktop {

// $XDG_CONFIG_HOME when set (it must be absolute), else $HOME/.config. Error when neither
// can be used.
Result<std::string> UserConfigDir(const config::EnvLookup& env = config::processEnv());

// Files written whole: util/file_write.hpp.
using qv::writeFileAtomic;

// The whole file; a missing file gives kind "not_found".
Result<std::string> readWholeFile(const std::string& path);
inline constexpr ErrorKind kNotFound = ErrorKind::NotFound;

// The local time as RFC 3339 with seconds and zone offset ("Z" for UTC).
std::string localRFC3339Now();

}  // namespace qv::desktop
