// The live database switch's store side: installs a pool on another MariaDB/MySQL database in
// the store handle, with its dialect and target as one snapshot. Requests in flight keep the
// pool they took; the old pool closes when its last user lets go of it (an export still
// reading finishes on it).
#pragma once

#include <chrono>

#include "sql/connect.hpp"
#include "sql/db_switch.hpp"
#include "util/result.hpp"

namespace qv::store {

class Handle;

// The database side of a switch, for callers that reach databases through the store.
using sql::DBSettings;
using sql::OpenMySQL;
using sql::TestConnection;

// Applies the MariaDB/MySQL schema and the one-time migrations' table to a target before anything
// is copied into it. Errors: sql::ApplySchema's, or the migrations table's.
Status PrepareTarget(sql::Pool& target);

// PrepareTarget for a target that a table copy fills next: also drops its counting triggers
// (sql::dropMailCounts), which would count the copied links over again and fire a statement
// or two per copied row, and the links' sort-time triggers (sql::dropLinkOrder). The cutover
// (SwitchDatabase) makes them again, recounts and refills.
Status PrepareCopyTarget(sql::Pool& target);

// Whether two pools reach the same database of the same server, as the servers themselves say
// (@@server_uuid, else @@hostname and @@port; and DATABASE()). Errors: a server that cannot tell.
Result<bool> SameDatabase(sql::Pool& a, sql::Pool& b);

// What the store in use is (never the password).
sql::PoolInfo CurrentTarget(const Handle& handle);

// How long a switch waits for the writes under way on the current store to end.
inline constexpr std::chrono::seconds kWriteDrainLimit{30};

// Opens, pings and prepares the target (sql::PrepareSwitchPool), closes the current pool to
// writes for good (waiting for those under way, at most kWriteDrainLimit), installs the target,
// seeds the guide note and logs "[db] Switched database pool to host:port/name". One switch at
// a time per process. Errors: those of PrepareSwitchPool, or "writes to the current database
// did not stop: …"; nothing changes then (the current pool takes writes again).
Result<sql::PoolInfo> SwitchDatabase(Handle& handle, const sql::DBSettings& settings);

}  // namespace qv::store
