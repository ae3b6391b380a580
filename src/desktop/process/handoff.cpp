/*
 * Keeps one pipe descriptor from process start until the first page shows: takeHandoff checks and
 * stores it, and handoffShown takes it out, writes one byte and closes it.
 */
#include "desktop/process/handoff.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "desktop/process/start_trace.hpp"

namespace qv::desktop {

namespace {

std::atomic<int> handoffFd{-1};

}  // namespace

void takeHandoff() {
    const char* value = std::getenv(std::string(kHandoffEnv).c_str());
    if (!value) return;
    char* end = nullptr;
    const long fd = std::strtol(value, &end, 10);
    ::unsetenv(std::string(kHandoffEnv).c_str());
    // Only a pipe's write end given to this process: anything else is left alone.
    if (end == value || *end != 0 || fd < 3 || fd > 1 << 20) return;
    // This call fails when the number names no open descriptor.
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_WRONLY) return;
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    handoffFd = static_cast<int>(fd);
}

void handoffShown() {
    // The exchange hands the descriptor to one caller only, so two threads cannot both write and
    // close it.
    const int fd = handoffFd.exchange(-1);
    if (fd < 0) return;
    startMark("handoff: first page shown");
    const char one = '1';
    (void)!::write(fd, &one, 1);
    ::close(fd);
}

}  // namespace qv::desktop
