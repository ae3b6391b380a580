// A stored file sent as a reply body, read as the socket takes it: memory stays at a few
// chunks whatever the file's size.
#pragma once

#include <cstdint>

#include "http/response.hpp"

namespace qv::http {

// Starts the reply's stream with bytes [offset, offset + length) of `fd`, which it owns from
// here on (closed when the stream ends, also if it never starts). Status and headers must be
// set before. A read error ends the body short: the client sees a truncated download.
void streamFileRange(ResponseWriter& w, int fd, uint64_t offset, uint64_t length);

// The whole file from its start: its size as fstat reports it now.
void streamWholeFile(ResponseWriter& w, int fd);

}  // namespace qv::http
