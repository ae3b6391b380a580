/*
 * Waits for events on a socket until a deadline, while a second descriptor can cancel the wait;
 * cancellation wins when both are ready. A negative cancelFd turns it off.
 */
#include "mail/imap/await.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace qv::mail::imap {

Await awaitSocket(int fd, short events, std::chrono::steady_clock::time_point deadline, int cancelFd) {
    for (;;) {
        // Recomputed each pass, so interrupted polls do not extend the deadline. Rounding up turns
        // 0.3 ms into 1, not a busy zero.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        const nfds_t count = cancelFd >= 0 ? 2 : 1;
        // A zero-time poll still reports a cancel that fired before the deadline ran out.
        const int n = ::poll(p, count, static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Await::Failed;
        }
        if (count == 2 && p[1].revents != 0) return Await::Cancelled;
        if (n > 0) return Await::Ready;
        if (left <= 0) return Await::TimedOut;
    }
}

}  // namespace qv::mail::imap
