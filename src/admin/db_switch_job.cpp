#include "admin/db_switch_job.hpp"

#include <string>
#include <string_view>

#include "admin/dbcopy.hpp"
#include "admin/switch_record.hpp"
#include "config/config.hpp"
#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/db_switch.hpp"
#include "store/handle.hpp"
#include "store/maintenance.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace qv::admin {

namespace {

Time now() { return SystemClock::instance().now(); }

// The record on disk follows the job; a record that cannot be written costs only the report of
// an interruption, never the switch.
class RecordKeeper {
public:
    RecordKeeper(const config::EnvLookup& env, SwitchRecord r) : env_(env), r_(std::move(r)) { save(); }
    ~RecordKeeper() {
        if (Status st = RemoveSwitchRecord(env_); !st)
            log::printf("[admin-db] WARNING: the switch's record stays behind: {}", st.error().message);
    }
    void phase(const std::string& phase) {
        r_.Phase = phase;
        save();
    }
    void saved() {
        r_.Saved = true;
        save();
    }

private:
    void save() {
        if (Status st = SaveSwitchRecord(r_, env_); !st)
            log::printf("[admin-db] WARNING: the switch's record could not be written: {}", st.error().message);
    }
    const config::EnvLookup& env_;
    SwitchRecord r_;
};

// The job's error, and the log line: the prefix, then the cause.
void failStep(Tracker& tracker, const std::string& message, std::string_view logPrefix, const std::string& cause) {
    tracker.Fail(message);
    log::printf("{}{}", logPrefix, cause);
}

}  // namespace

Result<WritesWait> EstimateWritesWait(sql::Pool& source, double bytesPerSecond) {
    if (source.dialect() == sql::Dialect::SQLite) return Error("an SQLite store has no catalogue to copy from");
    auto row = source.queryRow(
        "SELECT CAST(COALESCE(SUM(DATA_LENGTH + INDEX_LENGTH), 0) AS SIGNED), "
        "CAST(COALESCE(SUM(TABLE_ROWS), 0) AS SIGNED) FROM information_schema.TABLES "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'BASE TABLE'");
    if (!row) return row.error();
    WritesWait w;
    if (Status st = row->scan(w.storeBytes, w.rows); !st) return st.error();
    w.bytesPerSecond = bytesPerSecond;
    w.seconds = bytesPerSecond > 0 ? static_cast<double>(w.storeBytes) / bytesPerSecond : 0;
    return w;
}

std::optional<double> RunDBSwitch(const SwitchJobDeps& deps, Tracker& tracker, const sql::DBSettings& s,
                                  bool transfer) {
    log::printf("[admin-db] switch started: {}:{}/{} (transfer={})", s.Host, s.Port, s.Name, transfer);

    // The copy reads the MariaDB/MySQL catalogue: an SQLite store fails before anything pauses.
    if (transfer && deps.store->isSQLite()) {
        const std::string msg =
            "data transfer needs a MariaDB/MySQL source; this server runs on SQLite (switch without transfer)";
        failStep(tracker, msg, "[admin-db] migration failed: ", msg);
        return std::nullopt;
    }

    const sql::PoolInfo from = deps.store->target();
    RecordKeeper record(deps.env, SwitchRecord{s.Host, s.Port, s.Name, from.Host, from.Port, from.Name, transfer, "",
                                               false, formatRFC3339(now())});
    std::shared_ptr<sql::Pool> prepPool, copyPool;
    // The source once closed to writes: opened again unless the server has moved off it.
    std::shared_ptr<sql::Pool> frozen;
    struct EndSteps {
        const SwitchJobDeps& deps;
        Tracker& tracker;
        std::shared_ptr<sql::Pool>& prepPool;
        std::shared_ptr<sql::Pool>& copyPool;
        std::shared_ptr<sql::Pool>& frozen;
        ~EndSteps() {
            // Writes first: closing a pool on a target that stopped answering may take a while.
            if (frozen) {
                frozen->openWrites();
                tracker.set([](Progress& p) { p.WritesOpenedAt = now(); });
            }
            if (prepPool) prepPool->close();
            if (copyPool) copyPool->close();
            deps.maintenance->SetMaintenance(false);
            if (deps.startIdleLoopsForAllUsers) deps.startIdleLoopsForAllUsers();
        }
    } end{deps, tracker, prepPool, copyPool, frozen};
    auto phase = [&](const char* name) {
        tracker.set([&](Progress& p) { p.Phase = name; });
        record.phase(name);
    };
    const int64_t steps = transfer ? 5 : 3;
    auto step = [&](const char* what) {
        tracker.set([&](Progress& p) {
            if (!p.Step.empty()) ++p.StepsDone;
            p.Step = what;
            p.StepsTotal = steps;
        });
    };

    deps.maintenance->SetMaintenance(true);
    if (deps.stopAllIdleLoops)
        if (int n = deps.stopAllIdleLoops(std::chrono::seconds(30)); n > 0)
            log::printf("[admin-db] stopped {} IDLE loops for migration", n);

    if (Status st = store::TestConnection(s, true); !st) {
        failStep(tracker, st.error().message, "[admin-db] target connection failed: ", st.error().message);
        return std::nullopt;
    }
    sql::PoolLimits limits;
    limits.maxOpen = 4;
    limits.maxLifetime = std::chrono::minutes(10);
    auto opened = store::OpenMySQL(s, limits);
    if (!opened) {
        tracker.Fail(opened.error().message);
        return std::nullopt;
    }
    prepPool = *opened;
    if (Status st = prepPool->ping(); !st) {
        tracker.Fail("connect target: " + st.error().message);
        return std::nullopt;
    }

    const std::shared_ptr<sql::Pool> source = deps.store->pool();
    if (transfer) {
        // The copy starts by emptying the target: never the store in use.
        auto same = store::SameDatabase(*source, *prepPool);
        if (!same) {
            const std::string msg = "cannot tell the target from the current database: " + same.error().message;
            failStep(tracker, msg, "[admin-db] migration failed: ", msg);
            return std::nullopt;
        }
        if (*same) {
            const std::string msg = "the target is the database in use; choose another database to transfer into";
            failStep(tracker, msg, "[admin-db] migration failed: ", msg);
            return std::nullopt;
        }
    }
    // Before writes stop: a target used before may take its time over the schema.
    if (Status st = transfer ? store::PrepareCopyTarget(*prepPool) : store::PrepareTarget(*prepPool); !st) {
        failStep(tracker, "prepare target: " + st.error().message,
                 "[admin-db] target schema prepare failed: ", st.error().message);
        return std::nullopt;
    }
    prepPool->close();
    prepPool.reset();

    int64_t storeBytes = 0;
    if (transfer) {
        if (auto size = EstimateWritesWait(*source, 0)) storeBytes = size->storeBytes;
        // From here every wait on the target is bounded: a target that stops answering fails
        // the switch instead of holding writes refused.
        auto bounded = store::OpenMySQL(s, limits, sql::kTargetAnswerLimit);
        if (!bounded) {
            tracker.Fail(bounded.error().message);
            return std::nullopt;
        }
        copyPool = *bounded;
        // From here to the cutover the source takes no write (requests meeting the closed gate
        // are answered 503 and may try again), so the copy and the id counters carried after it
        // hold everything the source ever acknowledged.
        phase("copying");
        if (Status st = source->closeWrites(store::kWriteDrainLimit); !st) {
            const std::string msg = "writes to the current database did not stop: " + st.error().message;
            failStep(tracker, msg, "[admin-db] migration failed: ", msg);
            return std::nullopt;
        }
        frozen = source;
        tracker.set([](Progress& p) { p.WritesClosedAt = now(); });
        CopyOptions copy;
        copy.markDone = false;
        if (Status st = CopyAll(*source, *copyPool, tracker, copy); !st) {
            log::printf("[admin-db] migration failed: {}", st.error().message);
            return std::nullopt;
        }
        phase("switching");
        // Before the target takes its first write, the guide note's seed included.
        step("carrying the id counters over");
        if (Status st = CarryIdCounters(*source, *copyPool); !st) {
            failStep(tracker, "cutover failed (still on the old database): " + st.error().message,
                     "[admin-db] cutover failed: ", st.error().message);
            return std::nullopt;
        }
        // The copied counts and sort times are the source's own: only their triggers are new.
        step("making the kept counts' triggers on the target");
        if (Status st = store::RearmCopiedTarget(*copyPool); !st) {
            failStep(tracker, "cutover failed (still on the old database): " + st.error().message,
                     "[admin-db] cutover failed: ", st.error().message);
            return std::nullopt;
        }
    } else {
        phase("switching");
    }
    step("opening the target for the server");
    store::SwitchOptions how;
    how.copied = transfer;
    // The settings are saved while the source takes no write: a restart from here on opens the
    // target, which holds everything; a save that fails leaves the server where it was.
    how.beforeMove = [&]() -> Status {
        step("saving the settings for the next start");
        if (Status st = config::SaveDBOverride(config::DBConfig{s.Host, s.Port, s.Name, s.User, s.Pass}, deps.env); !st)
            return st.error().wrap("could not save dbconfig.json");
        record.saved();
        step("moving the server");
        return Status::Ok();
    };
    auto switched = store::SwitchDatabase(*deps.store, s, how);
    if (!switched) {
        failStep(tracker, "cutover failed (still on the old database): " + switched.error().message,
                 "[admin-db] cutover failed: ", switched.error().message);
        return std::nullopt;
    }
    // The old store stays closed to writes: requests still holding it are refused.
    frozen.reset();
    tracker.set([&](Progress& p) {
        p.StepsDone = p.StepsTotal;
        if (transfer) p.WritesOpenedAt = now();
    });
    // Only now: every request from here on is served by the target.
    tracker.MarkDone();
    log::printf("[admin-db] switch complete → {}:{}/{}", s.Host, s.Port, s.Name);
    if (!transfer) return std::nullopt;
    const Progress p = tracker.Snapshot();
    if (p.WritesWaitSec <= 0 || storeBytes <= 0) return std::nullopt;
    return static_cast<double>(storeBytes) / p.WritesWaitSec;
}

}  // namespace qv::admin
