// The process logger: one plain line per message, "YYYY/MM/DD HH:MM:SS message", no levels.
// Messages carry their own bracketed tag ("[db] ..."). Writes to stderr, and to a file once
// one is opened. Thread-safe. Never pass passwords, tokens, keys or mail bodies.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::log {

void write(std::string_view message);

template <typename... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
    write(fmt::format(f, std::forward<Args>(args)...));
}

// Also write to this file (owner-only, 0600). When the file is larger than rotateBytes it is
// first moved aside with ".old" appended. 0 disables rotation.
Status openFile(const std::string& path, uint64_t rotateBytes = 5ull * 1024 * 1024);
void closeFile();
// Text put before every message (the core writes "[core] ").
void setPrefix(std::string prefix);

// Test seam: every written line (without date) is also handed to the sink while it is set.
using Sink = void (*)(void* ctx, std::string_view line);
void setCaptureSink(Sink sink, void* ctx);

}  // namespace qv::log
