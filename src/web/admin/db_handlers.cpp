#include "web/admin/db_handlers.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "admin/dbcopy.hpp"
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
    std::shared_ptr<admin::Tracker> tracker = admin::NewTracker();
    std::string TargetName;
    std::string TargetHost;
    bool ended = false;  // guarded by Jobs::mu
};
using SwitchJob = DBSwitchHandler::Job;

namespace {

constexpr size_t kSettingsBodyLimit = 64 << 10;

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
    if (!m.ok() || s.Port < 0 || s.Port > 65535) return std::nullopt;
    s.Host = std::string(text::trimSpace(s.Host));
    // A backtick cannot be part of the name the database is created with: the name connected to,
    // shown and saved is that same name.
    s.Name = std::string(text::trimSpace(s.Name));
    std::erase(s.Name, '`');
    s.User = std::string(text::trimSpace(s.User));
    return s;
}

// The switch's errors are JSON documents (Content-Type application/json), not plain errors.
Reply dbError(int status, std::string_view message) {
    return Reply::json(status, nlohmann::ordered_json{{"error", std::string(message)}});
}

}  // namespace

struct DBSwitchHandler::Jobs {
    std::mutex mu;  // guards current and its `ended`
    std::condition_variable endedCv;
    std::shared_ptr<SwitchJob> current;
};

DBSwitchHandler::DBSwitchHandler(DBSwitchDeps deps) : deps_(std::move(deps)), jobs_(std::make_shared<Jobs>()) {}

DBSwitchHandler::~DBSwitchHandler() = default;

void DBSwitchHandler::waitIdle() const {
    std::unique_lock lk(jobs_->mu);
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
    return Reply::json(200, out);
}

Result<Reply> DBSwitchHandler::DBTest(http::Request& r) const {
    if (auto refusal = adminRefusal(r)) return *refusal;
    auto s = parseDBConfig(r);
    if (!s) return dbError(400, "invalid request body");
    nlohmann::ordered_json out;
    if (Status st = store::TestConnection(*s, headerTrue(r, "X-Create-If-Missing")); !st) {
        out["ok"] = false;
        out["error"] = st.error().message;
    } else {
        out["ok"] = true;
    }
    return Reply::json(200, out);
}

namespace {

struct RunArgs {
    DBSwitchDeps deps;
    std::shared_ptr<SwitchJob> job;
    store::DBSettings s;
    bool transfer = false;
};

void runDBSwitch(const RunArgs& a) {
    const store::DBSettings& s = a.s;
    admin::Tracker& tracker = *a.job->tracker;
    log::printf("[admin-db] switch started: {}:{}/{} (transfer={})", s.Host, s.Port, s.Name, a.transfer);

    // The copy reads the MariaDB/MySQL catalogue: an SQLite store fails before anything pauses.
    if (a.transfer && a.deps.store->isSQLite()) {
        const std::string msg =
            "data transfer needs a MariaDB/MySQL source; this server runs on SQLite (switch without transfer)";
        tracker.Fail(msg);
        log::printf("[admin-db] migration failed: {}", msg);
        return;
    }

    std::shared_ptr<sql::Pool> copyPool;
    // The source once closed to writes: opened again unless the server has moved off it.
    std::shared_ptr<sql::Pool> frozen;
    struct EndSteps {
        const RunArgs& a;
        std::shared_ptr<sql::Pool>& copyPool;
        std::shared_ptr<sql::Pool>& frozen;
        ~EndSteps() {
            if (copyPool) copyPool->close();
            if (frozen) frozen->openWrites();
            a.deps.maintenance->SetMaintenance(false);
            if (a.deps.startIdleLoopsForAllUsers) a.deps.startIdleLoopsForAllUsers();
        }
    } end{a, copyPool, frozen};
    auto phase = [&](const char* name) { tracker.set([&](admin::Progress& p) { p.Phase = name; }); };

    a.deps.maintenance->SetMaintenance(true);
    if (a.deps.stopAllIdleLoops)
        if (int n = a.deps.stopAllIdleLoops(std::chrono::seconds(30)); n > 0)
            log::printf("[admin-db] stopped {} IDLE loops for migration", n);

    if (Status st = store::TestConnection(s, true); !st) {
        tracker.Fail(st.error().message);
        log::printf("[admin-db] target connection failed: {}", st.error().message);
        return;
    }
    sql::PoolLimits limits;
    limits.maxOpen = 4;
    limits.maxLifetime = std::chrono::minutes(10);
    auto opened = store::OpenMySQL(s, limits);
    if (!opened) return tracker.Fail(opened.error().message);
    copyPool = *opened;
    if (Status st = copyPool->ping(); !st) return tracker.Fail("connect target: " + st.error().message);

    const std::shared_ptr<sql::Pool> source = a.deps.store->pool();
    if (a.transfer) {
        // The copy starts by emptying the target: never the store in use.
        auto same = store::SameDatabase(*source, *copyPool);
        if (!same) {
            const std::string msg = "cannot tell the target from the current database: " + same.error().message;
            tracker.Fail(msg);
            log::printf("[admin-db] migration failed: {}", msg);
            return;
        }
        if (*same) {
            const std::string msg = "the target is the database in use; choose another database to transfer into";
            tracker.Fail(msg);
            log::printf("[admin-db] migration failed: {}", msg);
            return;
        }
    }
    if (Status st = a.transfer ? store::PrepareCopyTarget(*copyPool) : store::PrepareTarget(*copyPool); !st) {
        tracker.Fail("prepare target: " + st.error().message);
        log::printf("[admin-db] target schema prepare failed: {}", st.error().message);
        return;
    }
    if (a.transfer) {
        // From here to the cutover the source takes no write (requests meeting the closed gate
        // are answered 503 and may try again), so the copy and the id counters carried after it
        // hold everything the source ever acknowledged.
        phase("copying");
        if (Status st = source->closeWrites(store::kWriteDrainLimit); !st) {
            const std::string msg = "writes to the current database did not stop: " + st.error().message;
            tracker.Fail(msg);
            log::printf("[admin-db] migration failed: {}", msg);
            return;
        }
        frozen = source;
        admin::CopyOptions copy;
        copy.markDone = false;
        if (Status st = admin::CopyAll(*source, *copyPool, tracker, copy); !st) {
            log::printf("[admin-db] migration failed: {}", st.error().message);
            return;
        }
        // Before the target takes its first write, the guide note's seed included.
        if (Status st = admin::CarryIdCounters(*source, *copyPool); !st) {
            tracker.Fail("cutover failed (still on the old database): " + st.error().message);
            log::printf("[admin-db] cutover failed: {}", st.error().message);
            return;
        }
    }
    phase("switching");
    auto switched = store::SwitchDatabase(*a.deps.store, s);
    if (!switched) {
        tracker.Fail("cutover failed (still on the old database): " + switched.error().message);
        log::printf("[admin-db] cutover failed: {}", switched.error().message);
        return;
    }
    // The old store stays closed to writes: requests still holding it are refused.
    frozen.reset();
    if (Status st = config::SaveDBOverride(config::DBConfig{s.Host, s.Port, s.Name, s.User, s.Pass}, a.deps.env); !st)
        log::printf("[admin-db] WARNING: switched but failed to persist dbconfig.json: {}", st.error().message);
    // Only now: every request from here on is served by the target.
    tracker.MarkDone();
    log::printf("[admin-db] switch complete → {}:{}/{}", s.Host, s.Port, s.Name);
}

}  // namespace

Result<Reply> DBSwitchHandler::DBSwitch(http::Request& r) const {
    if (auto refusal = adminRefusal(r)) return *refusal;
    auto s = parseDBConfig(r);
    if (!s) return dbError(400, "invalid request body");
    const bool transfer = headerTrue(r, "X-Transfer-Data");
    auto job = std::make_shared<SwitchJob>();
    job->TargetName = s->Name;
    job->TargetHost = s->Host;
    {
        std::lock_guard lk(jobs_->mu);
        if (jobs_->current && !jobs_->current->ended)
            return dbError(409, "a database migration is already in progress");
        jobs_->current = job;
    }
    RunArgs args{deps_, job, *s, transfer};
    const bool queued = deps_.tasks->trySubmit([args, jobs = jobs_](std::stop_token) {
        runDBSwitch(args);
        std::lock_guard lk(jobs->mu);
        args.job->ended = true;
        jobs->endedCv.notify_all();
    });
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
    return Reply::json(202, out);
}

Result<Reply> DBSwitchHandler::DBMigrationStatus(http::Request& r) const {
    if (auto refusal = adminRefusal(r)) return *refusal;
    std::shared_ptr<SwitchJob> job;
    {
        std::lock_guard lk(jobs_->mu);
        job = jobs_->current;
    }
    nlohmann::ordered_json out;
    if (!job) {
        out["state"] = "none";
        return Reply::json(200, out);
    }
    const admin::Progress p = job->tracker->Snapshot();
    out["state"] = p.State;
    out["phase"] = p.Phase;
    out["targetName"] = job->TargetName;
    out["targetHost"] = job->TargetHost;
    out["progress"] = admin::toJSON(p);
    return Reply::json(200, out);
}

}  // namespace qv::web
