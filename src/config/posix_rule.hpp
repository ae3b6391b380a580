// A zone's POSIX rule string ("CET-1CEST,M3.5.0,M10.5.0/3") read by date/ptz.h. That header
// does not compile as C++20 (its hh_mm_ss clashes with std::chrono's), so its one source file
// builds as C++17 and this interface speaks in Unix seconds only. Immutable; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qv::config::detail {

class PosixRule;

// nullptr when the text is not a rule the reader takes.
std::shared_ptr<const PosixRule> readPosixRule(const char* text);
// Offset from UTC in seconds at the instant.
int64_t posixOffset(const PosixRule& rule, int64_t unixSeconds);
std::string posixAbbreviation(const PosixRule& rule, int64_t unixSeconds);
// The instant of a wall-clock reading (seconds of the reading as if UTC): the earlier of a
// repeated hour, the start of the gap for a skipped one.
int64_t posixFromLocal(const PosixRule& rule, int64_t localSeconds);

}  // namespace qv::config::detail
