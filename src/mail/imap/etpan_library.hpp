// libetpan is loaded at its first use, not when the process starts (etpan_library.cpp): the
// session's calls go through stubs generated from etpan_symbols.txt. Its one variable the
// session reads is reached here. A library that cannot be loaded ends the process with the
// reason, as it would have at start. Thread-safe.
#pragma once

#include <sys/time.h>

namespace qv::mail::imap {

// The library's default network time-out (its mailstream_network_delay).
const timeval& etpanNetworkDelay();

}  // namespace qv::mail::imap
