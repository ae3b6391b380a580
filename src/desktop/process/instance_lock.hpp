// The single-instance lock without a session bus: <dir>/<id>.lock held with flock by the running
// instance, which listens on <dir>/<id>.sock; a later launch finds the lock taken, writes
// "focus" to the socket and ends. The kernel drops the flock when the holder dies, so a crashed
// instance never leaves a stale lock behind.
//
// Threads: the holder answers the socket on a thread of its own and calls onSecondLaunch there.
// Destroying the lock stops that thread, removes the socket and releases the lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "util/result.hpp"

namespace qv::desktop {

class SocketLock {
public:
    ~SocketLock();
    SocketLock(const SocketLock&) = delete;
    SocketLock& operator=(const SocketLock&) = delete;

    // The held lock; null when another process holds it and was told to come to the front.
    // A folder too deep for a socket address is reached through an open descriptor of it.
    // Errors: the folder or socket cannot be used, or a holder that does not answer within
    // `answerWithin`.
    static Result<std::unique_ptr<SocketLock>> Acquire(
        const std::string& dir, const std::string& id, std::function<void()> onSecondLaunch,
        std::chrono::milliseconds answerWithin = std::chrono::seconds(3));

private:
    SocketLock() = default;
    void serve();

    int lockFd_ = -1;
    int listenFd_ = -1;
    std::string sockPath_;
    std::function<void()> onSecond_;
    std::thread thread_;
};

}  // namespace qv::desktop
