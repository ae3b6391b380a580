// The one wait on a socket that the dial and the streams share. Not for use outside mail/imap.
#pragma once

#include <chrono>

namespace qv::mail::imap {

enum class Await {
    Ready,      // fd is ready for the events, or hung up or in error (the next call on it says which)
    TimedOut,   // the deadline passed first
    Cancelled,  // cancelFd turned readable first
    Failed,     // poll() itself failed; errno is kept
};

// Waits until fd is ready for `events`, the deadline passes or `cancelFd` (when not -1) turns
// readable. A quiet socket never ends the wait before its deadline: the time left is rounded up
// to whole milliseconds and the deadline checked again after every quiet poll, so callers that
// time a whole command see a time-out, not a failure. A cancel already fired ends the wait at
// once.
Await awaitSocket(int fd, short events, std::chrono::steady_clock::time_point deadline, int cancelFd = -1);

}  // namespace qv::mail::imap
