// The live database switch's store side: installs a pool on another MariaDB/MySQL database in
// the store handle, with its dialect and target as one snapshot. Requests in flight keep the
// pool they took; the old pool closes when its last user lets go of it (an export still
// reading finishes on it).
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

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

// PrepareTarget for a target that a table copy fills next: also drops the triggers of the values
// the store keeps by them (label counts, the links' sort times, chat unread counts), which would
// count the copied rows over again and fire a statement or two per copied row, and makes their
// tables and columns so the copy carries the source's values (sql::shapeKeptValuesForCopy).
// After the copy, RearmCopiedTarget makes the triggers again.
Status PrepareCopyTarget(sql::Pool& target);

// The triggers of the copied kept values made again, without a refill: the source took no write
// during the copy, so its values came with it (sql::rearmKeptValues).
Status RearmCopiedTarget(sql::Pool& target);

// Whether two pools reach the same database of the same server, as the servers themselves say
// (@@server_uuid, else @@hostname and @@port; and DATABASE()). Errors: a server that cannot tell.
Result<bool> SameDatabase(sql::Pool& a, sql::Pool& b);

// What the store in use is (never the password).
sql::PoolInfo CurrentTarget(const Handle& handle);

// How long a switch waits for the writes under way on the current store to end.
inline constexpr std::chrono::seconds kWriteDrainLimit{30};

struct SwitchOptions {
    // The target was filled by a table copy and rearmed (PrepareCopyTarget, CopyAll,
    // RearmCopiedTarget): it is only pinged (sql::PrepareSwitchPool).
    bool copied = false;
    // Runs once the target is ready and the current pool takes no write, before the move (the
    // settings saved for the next start): its error stops the switch.
    std::function<Status()> beforeMove;
};

// Opens, pings and prepares the target (sql::PrepareSwitchPool), closes the current pool to
// writes for good (waiting for those under way, at most kWriteDrainLimit), runs beforeMove,
// installs the target, seeds the guide note and logs "[db] Switched database pool to
// host:port/name". One switch at a time per process. Errors: those of PrepareSwitchPool,
// "writes to the current database did not stop: …", or beforeMove's; nothing changes then (the
// current pool takes writes again, unless it was closed to them before the call).
Result<sql::PoolInfo> SwitchDatabase(Handle& handle, const sql::DBSettings& settings, const SwitchOptions& opts = {});

}  // namespace qv::store
