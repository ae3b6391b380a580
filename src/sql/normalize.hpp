// Start-up repairs of stored data: time texts on SQLite into the canonical
// YYYY-MM-DDTHH:MM:SSZ form, and calendar colours into "#" and six hexadecimal digits. Both
// report through the log and never stop the start; they work on the pool they are given.
#pragma once

#include <string_view>

#include "config/env.hpp"
#include "util/result.hpp"

namespace qv::sql {

class Pool;

inline constexpr std::string_view kDefaultCalendarColor = "#03a9f4";

// "#" and exactly six hexadecimal digits, either case, nothing around them.
bool isCalendarColor(std::string_view color);

// SQLite only (returns at once on another dialect): rewrites "YYYY-MM-DD HH:MM:SS…" texts in
// every column declared with CHAR, DATE or TIME in its type to the T…Z form, one UPDATE per
// column, each committing by itself. Skipped, with a log line, when SKIP_TIME_NORMALIZE is
// exactly "1" (read from `env` at each call).
void normalizeTimeDefaults(Pool& pool, const config::EnvLookup& env);

// Calendar colours, then viewers' colour overrides, that are not isCalendarColor become
// kDefaultCalendarColor; the first failure ends the run with its error. Empty and NULL
// overrides mean "no override" and stay.
Status NormalizeCalendarColors(Pool& pool);
Status normalizeCalendarTableColors(Pool& pool);
Status normalizeCalendarOverrideColors(Pool& pool);

}  // namespace qv::sql
