/*
 * Starts child processes with a clean signal state and collects them when they end, so that
 * callers need not wait. Both spawn functions prepare file actions, go through spawnWith and give
 * the new pid to the process-wide ChildReaper; reapInheritedChildren feeds it the children the
 * process already had. Its one worker sleeps in poll on an eventfd and the children's pidfds.
 * reap() and the destructor change the shared state under mu_ first and write to the eventfd
 * afterwards, which makes the worker look again.
 */
#include "desktop/process/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace qv::desktop {

namespace {

// The children of this process, from the kernel's list for its only thread, else from /proc.
std::vector<pid_t> ownChildren() {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    // This file covers a single thread, here the main one, whose thread id equals the pid.
    // Children started by other threads would not be listed.
    std::ifstream list("/proc/self/task/" + std::to_string(self) + "/children");
    if (list) {
        for (long pid; list >> pid;) out.push_back(static_cast<pid_t>(pid));
        return out;
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(it->path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // "<pid> (<name>) <state> <ppid> …": the name may hold anything, the last ")" ends it.
        const size_t close = text.rfind(')');
        // A process that ended during the walk leaves an empty text and is skipped. In "42 (a) b)
        // S 17" the last ")" plus 4 lands on the parent id 17.
        if (close == std::string::npos || close + 4 >= text.size()) continue;
        if (std::atol(text.c_str() + close + 4) == self) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// A descriptor that turns readable when `pid` ends, or -1 (a kernel without pidfds).
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

ChildReaper::ChildReaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // The worker starts with every signal blocked and keeps them so.
    sigset_t all, before;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so the mask is filled before the worker exists and
    // restored right after.
    pthread_sigmask(SIG_SETMASK, &all, &before);
    worker_ = std::make_unique<util::TaskGroup>(util::TaskGroupOptions{.threads = 1, .capacity = 1, .name = "reaper"});
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    worker_->trySubmit([this](std::stop_token) { loop(); });
}

ChildReaper::~ChildReaper() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // The join comes before any close, because the worker polls these descriptors. Children still
    // running are neither awaited nor killed.
    worker_->join();
    for (const Child& c : children_)
        if (c.fd >= 0) ::close(c.fd);
    if (wake_ >= 0) ::close(wake_);
}

void ChildReaper::reap(pid_t pid) {
    {
        std::lock_guard lk(mu_);
        // The child is listed before the wakeup, so the worker's next pass sees it. One that has
        // already ended is collected in that pass, since reapEnded runs before poll.
        children_.push_back({pid, openPidfd(pid)});
    }
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

size_t ChildReaper::waiting() {
    std::lock_guard lk(mu_);
    return children_.size();
}

ChildReaper& ChildReaper::process() {
    static ChildReaper reaper;
    return reaper;
}

// The caller holds mu_, so the waits must not block. Each waits for one listed pid rather than for
// any child, which leaves the exit status of unlisted children to whoever started them.
void ChildReaper::reapEnded() {
    for (auto it = children_.begin(); it != children_.end();) {
        int status = 0;
        pid_t r = ::waitpid(it->pid, &status, WNOHANG);
        while (r < 0 && errno == EINTR) r = ::waitpid(it->pid, &status, WNOHANG);
        // Ended and reaped, or no longer ours to reap.
        if (r == it->pid || (r < 0 && errno == ECHILD)) {
            if (it->fd >= 0) ::close(it->fd);
            it = children_.erase(it);
        } else {
            ++it;
        }
    }
}

void ChildReaper::loop() {
    std::vector<pollfd> fds;
    for (;;) {
        bool unwatched = wake_ < 0;  // without the eventfd, nothing would wake it
        // The list is rebuilt on each pass because reapEnded may have closed some pidfds; the
        // eventfd stays at index 0.
        fds.assign(1, pollfd{wake_, POLLIN, 0});
        {
            std::lock_guard lk(mu_);
            if (stop_) return;
            reapEnded();
            for (const Child& c : children_) {
                if (c.fd >= 0) fds.push_back(pollfd{c.fd, POLLIN, 0});
                else unwatched = true;
            }
        }
        // Polling happens outside mu_, so reap() is not held up. A child without a pidfd cannot
        // wake the poll, so it is checked every 200 ms instead. Reading resets the eventfd's
        // counter; left unread, it would end every later poll at once. Several writes may merge
        // into one wakeup, as a pass checks all children.
        if (::poll(fds.data(), fds.size(), unwatched ? 200 : -1) > 0 && (fds[0].revents & POLLIN)) {
            uint64_t n = 0;
            (void)!::read(wake_, &n, sizeof n);
        }
    }
}

size_t reapInheritedChildren() {
    const auto children = ownChildren();
    for (pid_t pid : children) ChildReaper::process().reap(pid);
    return children.size();
}

Result<std::string> ownExecutable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error("executable path: " + ec.message());
    return p.string();
}

namespace {

// This process's environment with `extraEnv` ("NAME=value") replacing or adding variables.
std::vector<std::string> environmentWith(const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view kv(*e);
        bool replaced = false;
        for (const auto& x : extraEnv) {
            const size_t eq = x.find('=');
            // The comparison includes the "=", so "PATH=x" replaces "PATH=y" but not "PATHEXT=y".
            // An entry without "=" replaces nothing, yet is still appended.
            if (eq != std::string::npos && kv.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1))
                replaced = true;
        }
        if (!replaced) env.emplace_back(kv);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return env;
}

// The pointers borrow the strings' buffers, so texts must stay alive and unchanged until the spawn
// returns. The closing null ends the array as posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Spawns with no signal blocked and SIGINT, SIGTERM at their defaults (this process may block
// them for a thread of its own); `flags` adds to that.
Result<pid_t> spawnWith(const std::string& exe, std::vector<std::string> argvText,
                        const std::vector<std::string>& extraEnv, posix_spawn_file_actions_t* actions, short flags) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    std::vector<std::string> env = environmentWith(extraEnv);
    std::vector<char*> envp = pointers(env), argv = pointers(argvText);
    pid_t pid = 0;
    // posix_spawn returns its error code instead of setting errno, and it takes exe as a path
    // without searching PATH.
    const int rc = posix_spawn(&pid, exe.c_str(), actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Error(std::strerror(rc));
    return pid;
}

}  // namespace

Result<pid_t> spawnDetached(const std::string& exe, const std::vector<std::string>& args,
                            const std::vector<std::string>& extraEnv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    std::vector<std::string> argvText{exe};
    argvText.insert(argvText.end(), args.begin(), args.end());
    // Here exe becomes argv[0] and args holds only what follows. The new session detaches the
    // child from this process's terminal.
    auto pid = spawnWith(exe, std::move(argvText), extraEnv, &actions, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_destroy(&actions);
    // The reaper now owns the wait: the returned pid may already be collected, so callers must not
    // wait for it themselves.
    if (pid) ChildReaper::process().reap(*pid);
    return pid;
}

Result<pid_t> spawnSuccessor(const std::string& exe, const std::vector<std::string>& argv, int keepFd,
                             const std::vector<std::string>& extraEnv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A dup2 onto itself clears close-on-exec for the child alone.
    if (keepFd >= 0) posix_spawn_file_actions_adddup2(&actions, keepFd, keepFd);
    // Unlike spawnDetached, argv must include argv[0]; the child stays in this session and
    // inherits the standard streams.
    auto pid = spawnWith(exe, argv, extraEnv, &actions, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (pid) ChildReaper::process().reap(*pid);
    return pid;
}

}  // namespace qv::desktop
