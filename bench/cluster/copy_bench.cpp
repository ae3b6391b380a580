// The live database switch with its data over a 100,000-message store (bodies of about 5 KB,
// three labels and one mailbox mapping per message) on the MariaDB test server:
//   BM_CopyAll          the table copy alone into a database opened as a server opens its
//                       store (so with its counting triggers), then prepared as the switch
//                       prepares a copy's target: MB/s of the source's stored data (store_MB:
//                       the tables' data and index pages) and of the message payload
//                       (payload_MB: subjects and bodies).
//   BM_SwitchRefusalWindow the switch job (admin::RunDBSwitch) without mail loops to stop:
//                       its refusal window (refusal_s: writes refused from the copy's start to
//                       the move), the copy inside it (copy_s) and their ratio
//                       (refusal_per_copy, held to at most 1.3).
// One iteration each; the source is generated once. Start the MariaDB test server first
// (scripts/test-servers, or the CTest fixture); the benchmark reads its servers.env.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "admin/db_switch_job.hpp"
#include "admin/dbcopy.hpp"
#include "config/config.hpp"
#include "config/env.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/db_switch.hpp"
#include "store/handle.hpp"
#include "store/mail/labels.hpp"
#include "store/maintenance.hpp"
#include "support/test_servers.hpp"

using namespace qv;

namespace {

// QV_BENCH_MESSAGES changes the count (200000 for the switch's figure at that size).
const int kMessages = [] {
    const char* n = std::getenv("QV_BENCH_MESSAGES");
    return n && std::atoi(n) > 0 ? std::atoi(n) : 100000;
}();
constexpr const char* kOwner = "source@example.org";

sql::DBSettings settingsFor(const std::string& name) {
    const auto server = testing::mariadbServer();
    return {server.host, server.port, name, server.user, server.password};
}

// A fresh database of the test server opened as the server opens its store (schema applied).
std::shared_ptr<sql::Pool> openStore(const std::string& name) {
    const auto s = settingsFor(name);
    config::Config cfg;
    cfg.DBHost = s.Host;
    cfg.DBPort = s.Port;
    cfg.DBUser = s.User;
    cfg.DBPass = s.Pass;
    cfg.DBName = name;
    sql::ConnectOptions opts;
    opts.env = config::mapEnv({});
    opts.attempts = 1;
    opts.sleep = [](std::chrono::milliseconds) {};
    auto opened = sql::Connect(cfg, opts);
    if (!opened) {
        std::fprintf(stderr, "open %s: %s\n", name.c_str(), opened.error().message.c_str());
        std::abort();
    }
    return opened->pool;
}

double scalarMB(sql::Pool& db, const std::string& query) {
    auto row = db.queryRow(query);
    if (!row) std::abort();
    double bytes = 0;
    if (!row->scan(bytes)) std::abort();
    return bytes / (1024.0 * 1024.0);
}

struct Source {
    std::string name = testing::freshDatabase("copysrc");
    std::shared_ptr<sql::Pool> db = openStore(name);
    double storeMB = 0, payloadMB = 0;

    Source() {
        sql::Pool& p = *db;
        if (!store::CreateUser(p, kOwner, "", "x", false) || !store::EnsureSystemLabels(p, kOwner)) std::abort();
        for (const char* slug : {"work", "travel"})
            if (!store::CreateLabel(p, kOwner, slug, slug, "#123456", std::nullopt)) std::abort();
        const std::string body(5000, 'x');
        for (int from = 0; from < kMessages; from += 5000) {
            int64_t before = 0;
            if (auto row = p.queryRow("SELECT COALESCE(MAX(id), 0) FROM messages"); !row || !row->scan(before))
                std::abort();
            auto tx = p.begin();
            if (!tx) std::abort();
            {
                auto msg = tx->prepare(
                    "INSERT INTO messages (email, message_id, subject, from_address, from_name, to_address, "
                    "cc_address, bcc_address, date, internal_date, size, body_text, body_html) "
                    "VALUES (?, ?, ?, 'sender@example.org', 'Sender', '[]', '[]', '[]', ?, ?, 5000, ?, NULL)");
                if (!msg) std::abort();
                for (int n = from; n < from + 5000; ++n) {
                    const Time at = unixSeconds(1700000000 + n);
                    if (!msg->exec(kOwner, "<" + std::to_string(n) + "@bench>", "Message " + std::to_string(n), at, at,
                                   body))
                        std::abort();
                }
            }
            if (!tx->commit()) std::abort();
            // Flags, labels and mailbox of the batch, a statement each (one for all would outlast
            // the driver's read time-out).
            for (const char* fill : {
                     "INSERT INTO message_flags (email, message_id, is_read) SELECT email, id, TRUE FROM messages "
                     "WHERE id > ?",
                     "INSERT INTO message_labels (email, message_id, label_id) SELECT m.email, m.id, l.id FROM "
                     "messages m JOIN labels l ON l.email = m.email AND l.slug IN ('inbox', 'work', 'travel') "
                     "WHERE m.id > ?",
                     "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) "
                     "SELECT email, id, 'INBOX', id, TRUE FROM messages WHERE id > ?",
                 })
                if (auto r = p.exec(fill, before); !r) {
                    std::fprintf(stderr, "%s\n", r.error().message.c_str());
                    std::abort();
                }
        }
        // The catalogue's sizes are estimates until the tables are analysed.
        auto tables = p.query(
            "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'BASE "
            "TABLE'");
        std::vector<std::string> names;
        while (tables && tables->next()) names.push_back(tables->text(0).value_or(""));
        for (const auto& t : names) (void)p.exec("ANALYZE TABLE `" + t + "`");
        storeMB = scalarMB(p,
                           "SELECT CAST(SUM(DATA_LENGTH + INDEX_LENGTH) AS DOUBLE) FROM information_schema.TABLES "
                           "WHERE TABLE_SCHEMA = DATABASE()");
        payloadMB = scalarMB(p, "SELECT CAST(SUM(LENGTH(subject) + LENGTH(body_text)) AS DOUBLE) FROM messages");
    }
};

Source& source() {
    static Source s;
    return s;
}

void report(benchmark::State& state, const Source& src, double seconds) {
    state.counters["store_MB"] = src.storeMB;
    state.counters["payload_MB"] = src.payloadMB;
    state.counters["store_MB_per_s"] = src.storeMB / seconds;
    state.counters["payload_MB_per_s"] = src.payloadMB / seconds;
    state.counters["seconds"] = seconds;
}

void BM_CopyAll(benchmark::State& state) {
    Source& src = source();
    for (auto _ : state) {
        state.PauseTiming();
        auto target = openStore(testing::freshDatabase("copydst"));
        if (Status st = store::PrepareCopyTarget(*target); !st) state.SkipWithError(st.error().message.c_str());
        state.ResumeTiming();
        admin::Tracker tracker;
        const auto start = std::chrono::steady_clock::now();
        Status st = admin::CopyAll(*src.db, *target, tracker);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!st) state.SkipWithError(st.error().message.c_str());
        else report(state, src, s);
        state.counters["rows"] = static_cast<double>(tracker.Snapshot().RowsCopied);
        state.PauseTiming();
        target->close();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CopyAll)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The switch job itself (admin::RunDBSwitch), with its data, into a database it creates: the
// refusal window (writes refused from the copy's start until the server has moved) against the
// copy inside it, the figure the switch is held to (at most 1.3).
void BM_SwitchRefusalWindow(benchmark::State& state) {
    Source& src = source();
    for (auto _ : state) {
        state.PauseTiming();
        // The database is created by the switch itself, as an operator's new name would be.
        const std::string name = testing::mariadbServer().databasePrefix + "pausedst_" + std::to_string(::getpid()) +
                                 "_" + std::to_string(std::time(nullptr));
        const std::string folder = "/tmp/qv-copy-bench-" + std::to_string(::getpid());
        std::filesystem::create_directories(folder);
        admin::SwitchJobDeps deps;
        deps.store = std::make_shared<store::Handle>(src.db, sql::InfoOf(settingsFor(src.name)));
        deps.maintenance = std::make_shared<store::MaintenanceFlag>();
        deps.env = config::mapEnv({{"DBCONFIG_PATH", folder + "/dbconfig.json"}});
        state.ResumeTiming();
        admin::Tracker tracker;
        const auto start = std::chrono::steady_clock::now();
        (void)admin::RunDBSwitch(deps, tracker, settingsFor(name), true);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const admin::Progress p = tracker.Snapshot();
        if (p.State != "done") {
            state.SkipWithError(p.Error.c_str());
        } else {
            report(state, src, s);
            const double copy = std::chrono::duration<double>(p.CopiedAt - p.StartedAt).count();
            state.counters["rows"] = static_cast<double>(p.RowsCopied);
            state.counters["copy_s"] = copy;
            state.counters["refusal_s"] = p.WritesWaitSec;
            state.counters["refusal_per_copy"] = p.WritesWaitSec / copy;
        }
        state.PauseTiming();
        if (deps.store->pool() != src.db) deps.store->pool()->close();
        // The source stays closed to writes after a switch; the next run starts from it again.
        src.db->openWrites();
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SwitchRefusalWindow)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
