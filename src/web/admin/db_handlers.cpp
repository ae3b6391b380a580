/*
 * Lets an administrator look at the current database target, test other settings, start a switch
 * to them and follow it. A switch runs as a background task; requests and task meet in the shared
 * Jobs record, whose mutex guards which job is current and whether it has ended. DBSwitch claims
 * the place of the current job, then submits the task, which marks the job ended as its last act.
 * DBMigrationStatus reads the job's tracker while the task goes on. A switch cut off by the end of
 * an earlier process is loaded in the constructor and reported until a new one takes its place.
 */
#include "web/admin/db_handlers.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "admin/db_switch_job.hpp"
#include "admin/dbcopy.hpp"
#include "admin/switch_record.hpp"
#include "config/config.hpp"
#include "store/db_switch.hpp"
#include "store/handle.hpp"
#include "store/maintenance.hpp"
#include "util/log.hpp"
#include "util/task_group.hpp"
#include "util/text.hpp"
#include "web/request_kit.hpp"

namespace qv::web {

// One accepted switch: its progress and what it switches to.
struct DBSwitchHandler::Job {
    // Shared by the task, which reports progress to it, and by status requests, which take
    // snapshots of it.
    std::shared_ptr<admin::Tracker> tracker = admin::NewTracker();
    std::string TargetName;
    std::string TargetHost;
    bool ended = false;  // guarded by Jobs::mu
};
using SwitchJob = DBSwitchHandler::Job;

namespace {

constexpr size_t kSettingsBodyLimit = 64 << 10;

// Spaces and letter case do not matter: " TRUE " counts as true, while "1" or an empty value
// counts as false.
bool headerTrue(const http::Request& r, std::string_view name) {
    return text::toLower(text::trimSpace(r.headers.get(name))) == "true";
}

// The JSON settings; nullopt when the body is not them.
std::optional<store::DBSettings> parseDBConfig(const http::Request& r) {
    const ObjectBody body = readObjectBody(r, kSettingsBodyLimit);
    if (!body.ok()) return std::nullopt;
    web::Members m(body.value);
    store::DBSettings s;
    s.Host = m.textOr("host");
    s.Name = m.textOr("name");
    s.User = m.textOr("user");
    s.Pass = m.textOr("pass");
    s.Port = m.id("port");
    // Checked once after all members are read, since m.ok() covers every one of them. Ports 0 and
    // 65535 pass, -1 and 65536 do not.
    if (!m.ok() || s.Port < 0 || s.Port > 65535) return std::nullopt;
    // Host, name and user are trimmed, but the password is kept exactly as sent, since spaces may
    // belong to it.
    s.Host = std::string(text::trimSpace(s.Host));
    // A backtick cannot be part of the name the database is created with: the name connected to,
    // shown and saved is that same name.
    s.Name = std::string(text::trimSpace(s.Name));
    // For example, "`shop`" becomes "shop".
    std::erase(s.Name, '`');
    s.User = std::string(text::trimSpace(s.User));
    return s;
}

// A switch found interrupted at the start: the phase it reached, where the server runs now, and
// whether the target holds a partial copy (a copy begun and the server not on the target).
nlohmann::ordered_json interruptedStatus(const admin::SwitchRecord& r, const store::Handle& handle) {
    const sql::PoolInfo now = store::CurrentTarget(handle);
    // Host, port and name must all match; a database of the same name on another port is still not
    // the target.
    const bool onTarget = now.Host == r.TargetHost && now.Port == r.TargetPort && now.Name == r.TargetName;
    // An empty phase means the switch stopped while preparing, before any copying. With a transfer
    // cut off in "copying" and the server still on its source, both onSource and partialCopy come
    // out true.
    const bool copyBegun = r.Transfer && !r.Phase.empty();
    nlohmann::ordered_json out;
    out["state"] = "interrupted";
    out["phase"] = r.Phase;
    out["targetName"] = r.TargetName;
    out["targetHost"] = r.TargetHost;
    out["interrupted"] = nlohmann::ordered_json{{"phase", r.Phase},
                                                {"startedAt", r.StartedAt},
                                                {"transfer", r.Transfer},
                                                {"onSource", !onTarget},
                                                {"partialCopy", copyBegun && !onTarget},
                                                {"sourceName", r.SourceName},
                                                {"sourceHost", r.SourceHost},
                                                {"currentName", now.Name},
                                                {"currentHost", now.Host}};
    return out;
}

// The switch's errors are JSON documents (Content-Type application/json), not plain errors.
Reply dbError(int status, std::string_view message) {
    return Reply::json(status, nlohmann::ordered_json{{"error", std::string(message)}});
}

}  // namespace

struct DBSwitchHandler::Jobs {
    std::mutex mu;  // guards the fields below and current's `ended`
    // Signalled when a job ends, for waitIdle.
    std::condition_variable endedCv;
    // Stays set after the job has ended, so its outcome can still be queried; only the next
    // accepted switch replaces it.
    std::shared_ptr<SwitchJob> current;
    // A switch the process was killed in, found at the start; until the next is accepted.
    std::optional<admin::SwitchRecord> interrupted;
    // Bytes per second of refused writes, as the last transfer of this process copied.
    std::optional<double> measuredRate;
};

// Neither an unreadable record nor an absent one stops the construction: the first is logged, the
// second passes silently. The fields are set without the mutex because no other thread can reach
// the object yet.
DBSwitchHandler::DBSwitchHandler(DBSwitchDeps deps) : deps_(std::move(deps)), jobs_(std::make_shared<Jobs>()) {
    auto found = admin::LoadSwitchRecord(deps_.env);
    if (!found) {
        log::printf("[admin-db] WARNING: the record of an earlier switch cannot be read: {}", found.error().message);
        return;
    }
    // The outer result tells whether the read worked, the inner optional whether there was a
    // record at all.
    if (!*found) return;
    jobs_->interrupted = std::move(*found);
    const admin::SwitchRecord& r = *jobs_->interrupted;
    const sql::PoolInfo now = store::CurrentTarget(*deps_.store);
    log::printf("[admin-db] WARNING: the switch to {}:{}/{} was interrupted ({}); the server runs on {}:{}/{}",
                r.TargetHost, r.TargetPort, r.TargetName, r.Phase.empty() ? "preparing" : r.Phase, now.Host, now.Port,
                now.Name);
}

// Does not wait for a running job. The task holds its own share of the Jobs record, so it can
// still mark the job ended after the handler is gone.
DBSwitchHandler::~DBSwitchHandler() = default;

void DBSwitchHandler::waitIdle() const {
    std::unique_lock lk(jobs_->mu);
    // Returns at once when no switch was ever accepted. The test looks at whichever job is current
    // on waking, so a switch accepted in the meantime is waited for too.
    jobs_->endedCv.wait(lk, [&] { return !jobs_->current || jobs_->current->ended; });
}

Result<Reply> DBSwitchHandler::DBConfigInfo(http::Request& r) const {
    if (auto refusal = adminRefusal(r)) return *refusal;
    const sql::PoolInfo t = store::CurrentTarget(*deps_.store);
    nlohmann::ordered_json out;
    out["host"] = t.Host;
    out["port"] = t.Port;
    out["name"] = t.Name;
    out["user"] = t.User;
    out["override"] = config::HasDBOverride(deps_.env);
    // How long a switch with its data would refuse writes, from the store's size and the rate
    // measured (this process's last transfer, else the benchmark's).
    std::optional<double> measured;
    {
        // The rate is copied out so that the mutex is not held during the estimate, which works on
        // the database.
        std::lock_guard lk(jobs_->mu);
        measured = jobs_->measuredRate;
    }
    const std::shared_ptr<sql::Pool> pool = deps_.store->pool();
    if (auto wait = admin::EstimateWritesWait(*pool, measured.value_or(admin::kExpectedCopyRate))) {
        out["writesWait"] = nlohmann::ordered_json{{"storeBytes", wait->storeBytes},
                                                   {"rows", wait->rows},
                                                   {"bytesPerSecond", wait->bytesPerSecond},
                                                   {"seconds", wait->seconds},
                                                   {"rateFrom", measured ? "last switch" : "benchmark"}};
    } else {
        // Without an estimate the member is still present, as null, and the rest of the answer
        // stands.
        out["writesWait"] = nullptr;
    }
    return Reply::json(200, out);
}

Result<Reply> DBSwitchHandler::DBTest(http::Request& r) const {
    if (auto refusal = adminRefusal(r)) return *refusal;
    auto s = parseDBConfig(r);
    if (!s) return dbError(400, "invalid request body");
    nlohmann::ordered_json out;
    // A failed connection is a normal outcome of the test: the answer is 200 with ok false and the
    // reason. Only an unusable body gives 400.
    if (Status st = store::TestConnection(*s, headerTrue(r, "X-Create-If-Missing")); !st) {
        out["ok"] = false;
        out["error"] = st.error().message;
    } else {
        out["ok"] = true;
    }
    return Reply::json(200, out);
}

Result<Reply> DBSwitchHandler::DBSwitch(http::Request& r) const {
    if (auto refusal = adminRefusal(r)) return *refusal;
    auto s = parseDBConfig(r);
    if (!s) return dbError(400, "invalid request body");
    const bool transfer = headerTrue(r, "X-Transfer-Data");
    auto job = std::make_shared<SwitchJob>();
    job->TargetName = s->Name;
    job->TargetHost = s->Host;
    {
        // Check and claim happen under one lock. Of two simultaneous requests, the second finds
        // the first one's job not yet ended and gets 409; with separate locks both could start.
        std::lock_guard lk(jobs_->mu);
        if (jobs_->current && !jobs_->current->ended)
            return dbError(409, "a database migration is already in progress");
        jobs_->current = job;
        jobs_->interrupted.reset();
    }
    admin::SwitchJobDeps run{deps_.store, deps_.maintenance, deps_.stopAllIdleLoops, deps_.startIdleLoopsForAllUsers,
                             deps_.env};
    // Everything is captured by value because the task outlives this request. The stop token is
    // left unnamed, so a stop request does not reach the switch through it.
    const bool queued = deps_.tasks->trySubmit([run, job, settings = *s, transfer, jobs = jobs_](std::stop_token) {
        // Runs without the mutex, so status requests are answered during a long copy. It is taken
        // only afterwards, to record the result.
        const std::optional<double> rate = admin::RunDBSwitch(run, *job->tracker, settings, transfer);
        std::lock_guard lk(jobs->mu);
        // A run that yields no rate leaves the earlier measurement in place.
        if (rate) jobs->measuredRate = rate;
        job->ended = true;
        jobs->endedCv.notify_all();
    });
    // The job is already current at this point, so it must be ended by hand: otherwise each later
    // switch would get 409 and waitIdle would never return. Its tracker keeps the failure for the
    // status route.
    if (!queued) {
        job->tracker->Fail("background tasks full; try again in a moment");
        std::lock_guard lk(jobs_->mu);
        job->ended = true;
        jobs_->endedCv.notify_all();
        return dbError(503, "background tasks full; try again in a moment");
    }
    nlohmann::ordered_json out;
    out["status"] = "started";
    out["transfer"] = transfer;
    // 202 says only that the switch was queued; its success or failure shows in the migration
    // status.
    return Reply::json(202, out);
}

Result<Reply> DBSwitchHandler::DBMigrationStatus(http::Request& r) const {
    if (auto refusal = adminRefusal(r)) return *refusal;
    std::shared_ptr<SwitchJob> job;
    std::optional<admin::SwitchRecord> interrupted;
    {
        // Both are copied under the lock; the tracker and the store are then read without it.
        std::lock_guard lk(jobs_->mu);
        job = jobs_->current;
        interrupted = jobs_->interrupted;
    }
    nlohmann::ordered_json out;
    // Reported only while this process has accepted no switch of its own.
    if (!job && interrupted) return Reply::json(200, interruptedStatus(*interrupted, *deps_.store));
    if (!job) {
        out["state"] = "none";
        return Reply::json(200, out);
    }
    // State, phase and progress come from one snapshot, so they fit together even while the job
    // moves on.
    const admin::Progress p = job->tracker->Snapshot();
    out["state"] = p.State;
    out["phase"] = p.Phase;
    out["targetName"] = job->TargetName;
    out["targetHost"] = job->TargetHost;
    out["progress"] = admin::toJSON(p);
    return Reply::json(200, out);
}

}  // namespace qv::web
