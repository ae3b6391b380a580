// The switch of the store's triggers on one SQLite connection, for a batch that brings what they
// keep up to date itself, in a few statements at its end (sql/new_messages_upkeep.hpp): the SQL
// function qv_store_triggers(on) turns the triggers of the main schema off (0) or on (1) on the
// connection that runs it and returns 1 when they are now on. Statements prepared before are
// prepared again on their next run. The function can only run from top-level SQL, never from a
// trigger or a view. A transaction's end turns them on again, whatever ended it, so a connection
// never goes back to its pool with its triggers off.
#pragma once

#include "util/result.hpp"

struct sqlite3;

namespace qv::sql::sqlitedb {

inline constexpr const char* kStoreTriggersFunction = "qv_store_triggers";

Status registerStoreTriggerSwitch(sqlite3* db);

// Turns the triggers on (again); nothing when they are on.
void storeTriggersOn(sqlite3* db);

}  // namespace qv::sql::sqlitedb
