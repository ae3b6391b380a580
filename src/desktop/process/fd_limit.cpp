/*
 * Lifts the soft descriptor limit to the hard one, taking a number from the kernel when the hard
 * limit reads as unlimited.
 */
#include "desktop/process/fd_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace qv::desktop {

namespace {

// setrlimit refuses RLIM_INFINITY for descriptors: the kernel's ceiling is fs.nr_open.
rlim_t kernelOpenFileCeiling() {
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long n = 0;
    if (in >> n && n > 0) return static_cast<rlim_t>(n);
    return 1048576;  // the kernel's default nr_open
}

}  // namespace

Result<OpenFileLimit> RaiseOpenFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return Error(std::string("open-file limit: getrlimit: ") + std::strerror(errno));
    // Both fields start as the limit found, so the early return below reports no change.
    OpenFileLimit out{static_cast<uint64_t>(lim.rlim_cur), static_cast<uint64_t>(lim.rlim_cur)};
    rlim_t target = lim.rlim_max;
    if (target == RLIM_INFINITY) target = kernelOpenFileCeiling();
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= target) return out;
    // Only the soft value changes: with 1,024 soft and 524,288 hard, before stays 1,024 and after
    // becomes 524,288.
    lim.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
        return Error(std::string("open-file limit: setrlimit: ") + std::strerror(errno));
    out.after = static_cast<uint64_t>(target);
    return out;
}

}  // namespace qv::desktop
