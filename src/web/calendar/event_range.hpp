// The range of an events request, shared by the page's events route and the API-key feed:
// "start" and "end" when both are given, else "year" and "month", else this month.
#pragma once

#include <optional>

#include "calendar/times.hpp"
#include "http/request.hpp"

namespace qv::config {
class Zone;
}

namespace qv::web {

// None when start and end are both given but one is neither RFC 3339 nor "2026-03-01 00:00:00".
std::optional<calendar::Range> eventRange(const http::Request& r, Time now, const config::Zone& localZone);

}  // namespace qv::web
