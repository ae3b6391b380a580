/*
 * Resolves the host and tries its addresses one after another with non-blocking connects, so that
 * a deadline or a cancel can end the wait. The first address that connects wins; otherwise the
 * last failure decides the error text. Each failed socket is closed before the next is tried.
 */
#include "mail/imap/dial.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "mail/imap/await.hpp"
#include "util/name_lookup.hpp"

namespace qv::mail::imap {

namespace {

// Waits for a non-blocking connect; 0 on success, else an errno value (ETIMEDOUT on time-out,
// ECANCELED when the cancel fired).
int dialAwait(int fd, std::chrono::steady_clock::time_point deadline, int cancelFd) {
    switch (awaitSocket(fd, POLLOUT, deadline, cancelFd)) {
        case Await::Ready:
            break;
        case Await::TimedOut:
            return ETIMEDOUT;
        case Await::Cancelled:
            return ECANCELED;
        case Await::Failed:
            return errno;
    }
    // Ready also covers a refused or failed connect, so the socket's pending error must be read to
    // learn the outcome; 0 means connected.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

}  // namespace

Result<int> dialTCP(const std::string& host, int port, std::chrono::milliseconds timeout, int cancelFd) {
    const std::string where = fmt::format("dial tcp {}:{}", host, port);
    if (host.empty()) return Error(where + ": missing host");
    if (port <= 0 || port > 65535) return Error(where + ": invalid port");

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
        return Error(where + ": lookup: " + ::gai_strerror(rc), util::lookupFailureKind(rc));

    // The clock starts after the lookup and is shared by all addresses: with a 10 s timeout, a
    // first address refused after 3 s leaves 7 s for the rest.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int lastErr = 0;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        int flags = ::fcntl(fd, F_GETFL, 0);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int err = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno == EINPROGRESS ? dialAwait(fd, deadline, cancelFd) : errno;
        }
        // The original flags are restored because the caller is promised a blocking socket, which
        // it now owns.
        if (err == 0) {
            ::fcntl(fd, F_SETFL, flags);
            ::freeaddrinfo(res);
            return fd;
        }
        ::close(fd);
        lastErr = err;
        // The deadline and the cancel belong to the whole dial, so further addresses are not
        // tried.
        if (err == ETIMEDOUT || err == ECANCELED) break;
    }
    ::freeaddrinfo(res);
    if (lastErr == ETIMEDOUT) return Error(where + ": i/o timeout");
    if (lastErr == ECANCELED) return Error(where + ": stopped");
    return Error(where + ": connect: " + std::strerror(lastErr));
}

}  // namespace qv::mail::imap
