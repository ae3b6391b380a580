// Error kinds of the store API (qv::Error::kind), the same on every backend, so store code
// asks one question whatever the engine: `err.is(sql::kNoRows)`.
#pragma once

#include <string_view>

namespace qv::sql {

// queryRow found no row: "sql: no rows in result set".
inline constexpr std::string_view kNoRows = "no_rows";
// A primary or unique key would be broken; the message contains "Duplicate".
inline constexpr std::string_view kDuplicate = "duplicate";
// The database stayed locked beyond the busy time-out.
inline constexpr std::string_view kBusy = "busy";
// The pool was closed (for instance replaced by a live switch) before the call.
inline constexpr std::string_view kClosed = "closed";
// Every connection of the pool stayed lent out beyond its acquire deadline: the store is
// saturated, not broken; a request failing with it is answered 503.
inline constexpr std::string_view kPoolTimeout = "pool_timeout";

}  // namespace qv::sql
