// The cluster relay's table (`sse_relay`): live events a node could not deliver itself, kept
// for the nodes that hold the accounts' streams.
//
// Plain functions on the caller's pool (the shared store's, or any other on the same database);
// each picks its SQL by the pool's dialect. Several readers share the table without claiming
// rows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

struct RelayRow {
    int64_t ID = 0;
    std::string Email;
    std::string EventType;
    std::string Payload;  // JSON text of the event's data
};

// Inserts one row (id and created_at take their defaults); the store's error otherwise.
Status RelaySSEEvent(sql::Pool& db, std::string_view email, std::string_view eventType, std::string_view payload);

// Up to `limit` rows in id order that are old enough: on SQLite created_at before the clock's
// now less 250 ms (whole seconds, so 0.25-1.25 s after insertion); on MariaDB/MySQL before the
// server's NOW(3) less 250 microseconds. A row that cannot be read is skipped and stays.
Result<std::vector<RelayRow>> DrainRelay(sql::Pool& db, int64_t limit, const Clock& clock = SystemClock::instance());

// Deletes the rows in one statement; failures are ignored (the rows come again next tick).
void DeleteRelayRows(sql::Pool& db, std::span<const int64_t> ids);

// Deletes rows older than 120 seconds (SQLite: by the clock; MariaDB/MySQL: by the server's
// clock). Failures are ignored.
void CleanupRelay(sql::Pool& db, const Clock& clock = SystemClock::instance());

}  // namespace qv::store
