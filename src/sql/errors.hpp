// Error kinds of the store API (qv::Error::kind), the same on every backend, so store code
// asks one question whatever the engine: `err.is(sql::kNoRows)`.
#pragma once

#include "util/result.hpp"

namespace qv::sql {

// queryRow found no row: "sql: no rows in result set".
inline constexpr ErrorKind kNoRows = ErrorKind::NoRows;
// A primary or unique key would be broken; the message contains "Duplicate".
inline constexpr ErrorKind kDuplicate = ErrorKind::Duplicate;
// The database stayed locked beyond the busy time-out.
inline constexpr ErrorKind kBusy = ErrorKind::Busy;
// The pool was closed (for instance replaced by a live switch) before the call.
inline constexpr ErrorKind kClosed = ErrorKind::Closed;
// Every connection of the pool stayed lent out beyond its acquire deadline: the store is
// saturated, not broken; a request failing with it is answered 503.
inline constexpr ErrorKind kPoolTimeout = ErrorKind::PoolTimeout;
// The server has no database of the name asked for (MariaDB error 1049).
inline constexpr ErrorKind kUnknownDatabase = ErrorKind::UnknownDatabase;

}  // namespace qv::sql
