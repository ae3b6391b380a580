// TCP connect with a deadline (libetpan's own connect waits as long as the kernel does).
#pragma once

#include <chrono>
#include <string>

#include "util/result.hpp"

namespace qv::mail::imap {

// A connected, blocking socket to host:port, trying each resolved address until the deadline or
// until `cancelFd` (when not -1) turns readable. Errors: "dial tcp <host>:<port>: lookup: ...",
// "... connect: <reason>", "... i/o timeout", "... stopped" (the cancel fired). The name lookup
// itself is not cancelled.
Result<int> dialTCP(const std::string& host, int port, std::chrono::milliseconds timeout, int cancelFd = -1);

}  // namespace qv::mail::imap
