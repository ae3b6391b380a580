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

// A process that has just started has no children of its own: any it has came from the image
// it replaced (the chooser starts itself again that way, leaving the web view's processes
// behind). They are reaped on a background thread as they end, so none stays defunct for the
// life of the new image. Answers how many there were. Call before any other thread exists.
size_t reapInheritedChildren();

}  // namespace qv::desktop
