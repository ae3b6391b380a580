// The record a live database switch keeps on disk while it runs (dbswitch.json beside the
// database override file): which target, with or without a copy, and the phase reached. A
// switch that ends by itself, done or failed, removes it; one still there at the next start
// was interrupted (the process was killed), and the admin console shows it: the phase, the
// store the server opened again, and that the target holds a partial copy. Never the password.
// Not thread-safe: one switch writes it at a time; the start reads it once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/env.hpp"
#include "util/result.hpp"

namespace qv::admin {

struct SwitchRecord {
    std::string TargetHost;
    int64_t TargetPort = 0;
    std::string TargetName;
    // The store the switch started from, as CurrentTarget reports it.
    std::string SourceHost;
    int64_t SourcePort = 0;
    std::string SourceName;
    bool Transfer = false;
    std::string Phase;      // "" (preparing), "copying", "switching"
    bool Saved = false;     // the override file names the target: the next start opens it
    std::string StartedAt;  // RFC 3339
};

// dbswitch.json in the folder of DBCONFIG_PATH.
std::string switchRecordPath(const config::EnvLookup& env);

// Written whole through a temporary file, owner-only, flushed to disk.
Status SaveSwitchRecord(const SwitchRecord& r, const config::EnvLookup& env);
// nullopt when there is none. Errors: a file that cannot be read or is not a record.
Result<std::optional<SwitchRecord>> LoadSwitchRecord(const config::EnvLookup& env);
// Gone (also when it never was). Errors: a file that stays.
Status RemoveSwitchRecord(const config::EnvLookup& env);

}  // namespace qv::admin
