// The open-file limit of the process. Every watched mail account holds its IMAP connection
// open, so the usual soft limit of 1,024 descriptors runs out long before a thousand accounts.
#pragma once

#include <cstdint>

#include "util/result.hpp"

namespace qv::desktop {

struct OpenFileLimit {
    uint64_t before = 0;  // the soft limit found
    uint64_t after = 0;   // the soft limit now: the hard limit, unless it was already there
};

// Raises the soft RLIMIT_NOFILE to the hard limit (unlimited is kept as the kernel's largest
// count, nr_open). Call once at start, before threads open descriptors. On failure the limit
// is left as it was and the error names the cause.
Result<OpenFileLimit> RaiseOpenFileLimit();

}  // namespace qv::desktop
