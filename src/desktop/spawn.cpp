/*
 * Starts detached child processes and sees to it that children, started here or inherited, are
 * reaped. spawnDetached builds the child's streams, signals, environment and arguments, spawns it
 * and hands the pid to reapWhenDone, which gives each child a waiting thread.
 * reapInheritedChildren does the same for those ownChildren finds; it must run while the process
 * has one thread, since the kernel's list is read for the main thread alone.
 */
#include "desktop/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace qv::desktop {

namespace {

// Waits for the child on a thread of its own, which takes no signals: they stay for the threads
// that ask for them (the core waits for its own).
void reapWhenDone(pid_t pid) {
    sigset_t all, before;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so everything is blocked before the thread is made
    // and the caller's mask put back after; blocking inside the thread would leave a gap at its
    // start.
    pthread_sigmask(SIG_SETMASK, &all, &before);
    // Detached on purpose: it only reaps the child and touches nothing else.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The children of this process, from the kernel's list for its only thread, else from /proc.
std::vector<pid_t> ownChildren() {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    // The main thread's id equals the process id. Not every kernel offers this list, hence the
    // scan of /proc below.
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
        // Past the ")" come a space, the state letter and a space, so the parent's id starts at
        // close + 4. A process that ended meanwhile leaves the text empty and is skipped.
        if (close == std::string::npos || close + 4 >= text.size()) continue;
        if (std::atol(text.c_str() + close + 4) == self) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

}  // namespace

size_t reapInheritedChildren() {
    const auto children = ownChildren();
    for (pid_t pid : children) reapWhenDone(pid);
    return children.size();
}

Result<std::string> ownExecutable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error("executable path: " + ec.message());
    return p.string();
}

Result<pid_t> spawnDetached(const std::string& exe, const std::vector<std::string>& args,
                            const std::vector<std::string>& extraEnv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals both survive an exec. The empty mask and the reset of SIGINT and
    // SIGTERM keep this process's choices from leaving the child deaf to them.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The mask and default set take effect only with their flags; SETSID detaches the child from
    // this session and its terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view kv(*e);
        bool replaced = false;
        for (const auto& x : extraEnv) {
            const size_t eq = x.find('=');
            // The "=" is part of the comparison: "LANG=C" drops "LANG=de" but keeps "LANGUAGE=de".
            if (eq != std::string::npos && kv.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1))
                replaced = true;
        }
        if (!replaced) env.emplace_back(kv);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // Pointers are taken only once env is complete, as growing it could move the strings; env and
    // argvText must both outlive the spawn.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvText{exe};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error code rather than setting errno.
    if (rc != 0) return Error(std::strerror(rc));
    reapWhenDone(pid);
    return pid;
}

}  // namespace qv::desktop
