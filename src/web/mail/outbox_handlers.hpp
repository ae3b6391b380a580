// Scheduled sending and the outbox: the helpers of ComposeHandler's Schedule, ListScheduled,
// CancelScheduled, RescheduleScheduled, OutboxPage and OutboxFragment (declared with the
// handler in compose_handlers.hpp, defined in outbox_handlers.cpp).
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::web {

// A due time as the client wrote it: the instant, and the text answered back (RFC 3339, whole
// seconds, the client's own offset, "Z" for a zero offset).
struct ScheduleTime {
    Time at{};
    std::string echo;
};
// RFC 3339 with an optional fraction of a second (dropped); an error for anything else.
Result<ScheduleTime> parseScheduleTime(std::string_view text);

}  // namespace qv::web
