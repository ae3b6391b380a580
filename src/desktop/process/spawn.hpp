// Starting this executable (or a sibling) as a process of its own: the core and the suite
// applications a window opens.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/result.hpp"
#include "util/task_group.hpp"

namespace qv::desktop {

// The running executable's path (/proc/self/exe). Error: "executable path: …".
Result<std::string> ownExecutable();

// Reaps the children handed to it as they end, all on one worker of its own that takes no
// signals (they stay for the threads that ask for them). Its end stops that worker and joins
// it; children still running then are left to outlive this process.
class ChildReaper {
public:
    ChildReaper();
    ~ChildReaper();
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    // `pid` must be a child of this process; it is reaped once it ends.
    void reap(pid_t pid);
    // How many children handed to it have not ended yet.
    size_t waiting();

    // The process's reaper: made on first use, stopped and joined when the process exits.
    static ChildReaper& process();

private:
    struct Child {
        pid_t pid;
        int fd;  // a pidfd that turns readable when the child ends, or -1: looked at every 200 ms
    };
    void loop();
    void reapEnded();  // with mu_ held

    int wake_ = -1;  // an eventfd: a new child or the end
    std::mutex mu_;
    std::vector<Child> children_;              // guarded by mu_
    bool stop_ = false;                        // guarded by mu_
    std::unique_ptr<util::TaskGroup> worker_;  // made with every signal blocked, so it keeps them so
};

// Starts exe with args (argv[0] is exe) and this process's environment plus `extraEnv`
// ("NAME=value", replacing a variable of that name), in a session of its own, with default
// signal handling and nothing on its standard streams. The process's reaper reaps the child
// when it ends; it outlives this process otherwise. Error: the spawn's reason.
Result<pid_t> spawnDetached(const std::string& exe, const std::vector<std::string>& args,
                            const std::vector<std::string>& extraEnv = {});

// Starts exe as the process that takes this one's place: argv as given (argv[0] kept), this
// process's environment plus `extraEnv`, its standard streams and session, no signal blocked,
// and `keepFd` (close-on-exec here) open in the child under the same number. The child is reaped
// if it ends while this process lives. Error: the spawn's reason.
Result<pid_t> spawnSuccessor(const std::string& exe, const std::vector<std::string>& argv, int keepFd,
                             const std::vector<std::string>& extraEnv = {});

// A process that has just started has no children of its own: any it has came from the image
// it replaced (the chooser starts itself again that way, leaving the web view's processes
// behind). The process's reaper reaps them as they end, so none stays defunct for the life of
// the new image. Answers how many there were. Call before any other thread exists.
size_t reapInheritedChildren();

}  // namespace qv::desktop
