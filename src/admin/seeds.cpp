/*
 * Tracks seed jobs by target account, runs them, and turns jobs and their statistics into JSON.
 * TryStart registers a job as running; RunSeed then carries it to done or error, while Abandon
 * ends one that will not run. The mutex is held only for short updates, not during the server read
 * or the import, so Status can answer while a seed runs.
 */
#include "admin/seeds.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/log.hpp"

namespace qv::admin {

nlohmann::ordered_json toJSON(const archive::ImportStats& s) {
    return nlohmann::ordered_json{{"labels", s.Labels},     {"messages", s.Messages}, {"LabelMap", s.LabelMap},
                                  {"Mappings", s.Mappings}, {"skipped", s.Skipped},   {"placed", s.Placed}};
}

nlohmann::ordered_json toJSON(const SeedJob& job) {
    nlohmann::ordered_json j{{"targetEmail", job.Target},
                             {"source", job.Source},
                             {"state", job.State},
                             {"done", job.Done},
                             {"total", job.Total}};
    // The error and stats keys are left out, not set to null, while there is nothing to report.
    if (!job.Error.empty()) j["error"] = job.Error;
    if (job.Stats) j["stats"] = toJSON(*job.Stats);
    return j;
}

bool SeedRegistry::TryStart(const std::string& target, const std::string& source, Time now) {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(target);
    // Only a running job blocks a new one; a finished job is overwritten below together with its
    // error or statistics.
    if (it != jobs_.end() && it->second.State == kSeedRunning) return false;
    SeedJob job;
    job.Target = target;
    job.Source = source;
    job.State = std::string(kSeedRunning);
    job.Started = now;
    jobs_[target] = std::move(job);
    return true;
}

std::optional<SeedJob> SeedRegistry::Status(const std::string& target) const {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(target);
    if (it == jobs_.end()) return std::nullopt;
    return it->second;
}

void SeedRegistry::Abandon(const std::string& target, const std::string& error) {
    std::lock_guard lk(mu_);
    SeedJob& job = jobs_[target];
    job.State = std::string(kSeedError);
    job.Error = error;
}

void SeedRegistry::RunSeed(sql::Pool& store, const std::string& path, const std::string& target,
                           const ServerReader& readServer) {
    auto server = readServer(target);
    // A failed server read is turned into the same result type as a failed import, so one error
    // path below handles both.
    auto result = server ? archive::Import(store, path, target, *server,
                                           [&](int64_t done, int64_t total) {
                                               // Locked for each report only: std::mutex is not
                                               // recursive, so holding it around Import would block
                                               // here.
                                               std::lock_guard lk(mu_);
                                               SeedJob& job = jobs_[target];
                                               job.Done = done;
                                               job.Total = total;
                                           })
                         : Result<archive::ImportStats>(server.error().wrap("read the account's mail server"));
    std::lock_guard lk(mu_);
    SeedJob& job = jobs_[target];
    if (!result) {
        log::printf("[admin] seed {} from {} failed: {}", target, path, result.error().message);
        job.State = std::string(kSeedError);
        job.Error = result.error().message;
        return;
    }
    // State and statistics change under one lock, so a reader who sees "done" also finds the
    // statistics.
    job.State = std::string(kSeedDone);
    job.Stats = *result;
    log::printf(
        "[admin] seed {} from {} complete: {{Labels:{} Messages:{} LabelMap:{} Mappings:{} Skipped:{} Placed:{}}}",
        target, job.Source, result->Labels, result->Messages, result->LabelMap, result->Mappings, result->Skipped,
        result->Placed);
}

}  // namespace qv::admin
