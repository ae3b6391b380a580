// RFC 5322 Date header reading for the spam rules.
#pragma once

#include <optional>
#include <string_view>

#include "util/time.hpp"

namespace qv::mail {

// "Mon, 2 Jan 2006 15:04:05 -0700" and the usual variants: day name optional, seconds
// optional, two-digit years (50-99 as 19xx, else 20xx), numeric zones, the obsolete names
// UT/GMT/Z and the North American zones, and a trailing comment such as "(UTC)". A text that
// does not read as a whole, or names an impossible date or time, or one outside the years 1 to
// 9999 once the zone is applied, gives nullopt.
std::optional<Time> parseMailDate(std::string_view s);

}  // namespace qv::mail
