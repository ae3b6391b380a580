#include "desktop/process/instance_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "util/log.hpp"

namespace qv::desktop {

namespace {

constexpr std::string_view kFocusLine = "focus\n";

std::string lockSysError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool fillLockAddress(sockaddr_un& addr, const std::string& path) {
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// The socket's address: its path when that fits a socket address, else the same file reached
// through an open descriptor of its folder (/proc/self/fd/N/name), so a deep folder still
// works. dirFd is that descriptor (-1 when none), for the caller to close once bound or
// connected.
Result<sockaddr_un> lockAddress(const std::string& dir, const std::string& name, int& dirFd) {
    sockaddr_un addr;
    dirFd = -1;
    if (fillLockAddress(addr, (std::filesystem::path(dir) / name).string())) return addr;
    dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return Error(lockSysError("single instance: " + dir));
    if (fillLockAddress(addr, "/proc/self/fd/" + std::to_string(dirFd) + "/" + name)) return addr;
    ::close(dirFd);
    dirFd = -1;
    return Error("single instance: socket path too long: " + name);
}

// Asks the holder to come to the front. The holder may be between its flock and its listen, so
// a refused connection is tried again until `within` has passed.
Status tellHolder(const std::string& dir, const std::string& name, std::chrono::milliseconds within) {
    int dirFd = -1;
    auto addr = lockAddress(dir, name, dirFd);
    if (!addr) return addr.error();
    const auto end = std::chrono::steady_clock::now() + within;
    Status result = Status::Ok();
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            result = Error(lockSysError("single instance: socket"));
            break;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) {
            const ssize_t n = ::send(fd, kFocusLine.data(), kFocusLine.size(), MSG_NOSIGNAL);
            if (n != static_cast<ssize_t>(kFocusLine.size())) result = Error(lockSysError("single instance: write"));
            ::close(fd);
            break;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= end) {
            result = Error("single instance: the running instance does not answer on " +
                           (std::filesystem::path(dir) / name).string());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (dirFd >= 0) ::close(dirFd);
    return result;
}

}  // namespace

Result<std::unique_ptr<SocketLock>> SocketLock::Acquire(const std::string& dir, const std::string& id,
                                                        std::function<void()> onSecondLaunch,
                                                        std::chrono::milliseconds answerWithin) {
    const std::string lockPath = (std::filesystem::path(dir) / (id + ".lock")).string();
    const std::string sockName = id + ".sock";
    const std::string sockPath = (std::filesystem::path(dir) / sockName).string();

    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) return Error(lockSysError("single instance: " + lockPath));
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(lockFd);
        if (err != EWOULDBLOCK) {
            errno = err;
            return Error(lockSysError("single instance: lock " + lockPath));
        }
        if (Status st = tellHolder(dir, sockName, answerWithin); !st) return st.error();
        return std::unique_ptr<SocketLock>();
    }

    std::unique_ptr<SocketLock> lock(new SocketLock);
    lock->lockFd_ = lockFd;
    lock->sockPath_ = sockPath;
    lock->onSecond_ = std::move(onSecondLaunch);
    ::unlink(sockPath.c_str());  // a socket left by a holder that died; the flock says it is gone
    int dirFd = -1;
    auto addr = lockAddress(dir, sockName, dirFd);
    if (!addr) return addr.error();
    lock->listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lock->listenFd_ < 0) {
        if (dirFd >= 0) ::close(dirFd);
        return Error(lockSysError("single instance: socket"));
    }
    // The suite folder is the owner's alone (0700); the socket is made owner-only as well. The
    // process-wide umask is left alone: other threads may be creating files.
    const int bound = ::bind(lock->listenFd_, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr);
    if (bound == 0) ::chmod(sockPath.c_str(), 0600);
    if (dirFd >= 0) ::close(dirFd);
    if (bound != 0 || ::listen(lock->listenFd_, 8) != 0) return Error(lockSysError("single instance: " + sockPath));
    lock->thread_ = std::thread([l = lock.get()] { l->serve(); });
    return lock;
}

void SocketLock::serve() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // shut down by the destructor
        }
        // A short read with a deadline: a local process that connects and says nothing does not
        // hold the thread.
        char buf[16] = {};
        size_t got = 0;
        pollfd p{fd, POLLIN, 0};
        while (got < kFocusLine.size() && ::poll(&p, 1, 1000) == 1) {
            const ssize_t n = ::read(fd, buf + got, kFocusLine.size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ::close(fd);
        if (std::string_view(buf, got) == kFocusLine && onSecond_) onSecond_();
    }
}

SocketLock::~SocketLock() {
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(sockPath_.c_str());
    }
    if (lockFd_ >= 0) ::close(lockFd_);
}

}  // namespace qv::desktop
