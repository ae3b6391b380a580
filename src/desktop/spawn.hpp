// Starting this executable (or a sibling) as a process of its own: the core and the suite
// applications a window opens.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "util/result.hpp"

namespace qv::desktop {

// The running executable's path (/proc/self/exe). Error: "executable path: …".
Result<std::string> ownExecutable();

// Starts exe with args (argv[0] is exe) and this process's environment plus `extraEnv`
// ("NAME=value", replacing a variable of that name), in a session of its own, with default
// signal handling and nothing on its standard streams. The child is reaped on a background
// thread when it ends and outlives this process otherwise. Error: the spawn's reason.
Result<pid_t> spawnDetached(const std::string& exe, const std::vector<std::string>& args,
                            const std::vector<std::string>& extraEnv = {});

}  // namespace qv::desktop
