// Seeding accounts from archives: the process-wide registry of seed jobs (one per target
// account, in memory only) and the job that runs Import for one of them.
//
// Thread-safe: one mutex guards the map and every field of every job; Status copies a job
// under it. At most one seed per target runs at a time; a finished job is replaced by the next.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "admin/archive/archive.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::admin {

// What the target account's own server holds (target_server.hpp reads it over IMAP).
using ServerReader = std::function<Result<archive::ServerMailboxes>(const std::string& email)>;

inline constexpr std::string_view kSeedRunning = "running", kSeedDone = "done", kSeedError = "error";

struct SeedJob {
    std::string Target;
    std::string Source;  // "backup #<id>" or "uploaded file"
    std::string State;   // running, done, error
    int64_t Done = 0;
    int64_t Total = 0;
    std::string Error;                          // left out of the JSON when empty
    std::optional<archive::ImportStats> Stats;  // of a finished seed
    Time Started{};
};

// {targetEmail, source, state, done, total, error?, stats?}; stats as {labels, messages,
// skipped, LabelMap, Mappings}.
nlohmann::ordered_json toJSON(const SeedJob& job);
nlohmann::ordered_json toJSON(const archive::ImportStats& s);

class SeedRegistry {
public:
    // Registers a running job for `target` unless one runs; false when one does.
    bool TryStart(const std::string& target, const std::string& source, Time now);
    std::optional<SeedJob> Status(const std::string& target) const;
    // Ends the target's running job in "error" without running it (it could not be queued).
    void Abandon(const std::string& target, const std::string& error);

    // Reads the target's server (`readServer`), then runs Import of `path` into `target` on the
    // calling thread, recording progress and the end on the target's job (registered by
    // TryStart). A server that cannot be read fails the seed before anything is written: what
    // the import keeps of the archive's server places depends on it.
    void RunSeed(sql::Pool& store, const std::string& path, const std::string& target, const ServerReader& readServer);

private:
    mutable std::mutex mu_;  // guards jobs_ and every job in it
    std::map<std::string, SeedJob> jobs_;
};

}  // namespace qv::admin
