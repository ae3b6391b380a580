// TCP connect with a deadline (libetpan's own connect waits as long as the kernel does).
#pragma once

#include <chrono>
#include <string>

#include "util/result.hpp"

namespace qv::mail::imap {

// A connected, blocking socket to host:port, trying each resolved address until the deadline.
// Errors: "dial tcp <host>:<port>: lookup: ...", "... connect: <reason>", "... i/o timeout".
Result<int> dialTCP(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace qv::mail::imap
