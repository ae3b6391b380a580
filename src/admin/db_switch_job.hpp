// The live database switch as one job: stop the mail work, test and prepare the target, with a
// data transfer close the current store to writes and copy it, then move the server (store/
// db_switch.hpp), saving the settings for the next start before it moves. It drives a Tracker
// (dbcopy.hpp) through the phases "copying" and "switching" to "done", or "error" with the
// failure's text, and keeps a SwitchRecord (switch_record.hpp) on disk while it runs, so that an
// interrupted switch is known at the next start.
//
// Writes are refused from the copy's start until the server has moved, or until the source takes
// writes again after a failure. A target that stops answering meanwhile fails the job within
// sql::kTargetAnswerLimit and a little more. The password is never logged or recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "config/env.hpp"
#include "sql/db_switch.hpp"
#include "util/result.hpp"

namespace qv::store {
class Handle;
class MaintenanceFlag;
}  // namespace qv::store
namespace qv::sql {
class Pool;
}

namespace qv::admin {

class Tracker;

struct SwitchJobDeps {
    std::shared_ptr<store::Handle> store;                 // never null
    std::shared_ptr<store::MaintenanceFlag> maintenance;  // never null
    // The new-mail loops: stop all (waiting at most the limit; returns how many ran) and start
    // those of every owned account again. Empty: nothing to stop or start.
    std::function<int(std::chrono::milliseconds)> stopAllIdleLoops;
    std::function<void()> startIdleLoopsForAllUsers;
    // Where the override file and the switch's record live (DBCONFIG_PATH).
    config::EnvLookup env;
};

// The copy rate a transfer is expected to reach before this server has measured one: what the
// switch benchmark (bench/cluster/copy_bench.cpp, BM_SwitchRefusalWindow) measured on a busy
// 8-core machine — 953 MB of data and index pages (100,000 messages) in 46 s of refused writes —
// in bytes of the source's pages per second of refused writes.
inline constexpr double kExpectedCopyRate = 20.0 * 1024 * 1024;

// Runs one switch on the caller's thread (see the file comment). Returns the rate it copied at
// (bytes of the source per second of refused writes) when it moved the server with a transfer.
std::optional<double> RunDBSwitch(const SwitchJobDeps& deps, Tracker& tracker, const sql::DBSettings& settings,
                                  bool transfer);

// How long writes would be refused by a switch with a transfer of `source`: its data and index
// pages (the catalogue's figures) over `bytesPerSecond`.
struct WritesWait {
    int64_t storeBytes = 0;
    int64_t rows = 0;  // the catalogue's estimate
    double bytesPerSecond = 0;
    double seconds = 0;
};
// Errors: a catalogue that cannot be read (an SQLite store has none: no transfer from it).
Result<WritesWait> EstimateWritesWait(sql::Pool& source, double bytesPerSecond);

}  // namespace qv::admin
