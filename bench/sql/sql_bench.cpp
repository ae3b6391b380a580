// Store API costs on SQLite: the rewrite gate, the rewrite itself and its cache, a key lookup,
// and single-row inserts with and without a surrounding transaction.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sql/sqlite.hpp"
#include "sql/sqlite_rewrite.hpp"

using namespace qv;
using namespace qv::sql;

namespace {

// Only the gate benchmark reads this text and nothing prepares it, so BenchStore creates no
// messages table.
constexpr const char* kPlainSelect =
    "SELECT id, subject, from_address, date FROM messages WHERE email = ? AND thread_id = ? ORDER BY date DESC "
    "LIMIT 50";
// Mixes several MySQL-only pieces: TIMESTAMPDIFF, LEAST and the FOR UPDATE suffix. The failed
// branch is a capped back-off: 3 retries wait 5 * 8 = 40 seconds, while 6 would give 320 and are
// held to 300.
constexpr const char* kClaimQuery =
    "SELECT id, email, op FROM imap_outbox WHERE status = 'pending' OR (status = 'failed' AND "
    "TIMESTAMPDIFF(SECOND, started_at, NOW()) >= LEAST(5 * POWER(2, retries), 300)) ORDER BY id LIMIT 1 FOR UPDATE";
// Both the number of rows seeded and the modulus of the key lookup, so the lookup asks only for
// keys in the seeded range.
constexpr int kUsers = 10000;

// One store file per process, removed at exit.
struct BenchStore {
    std::filesystem::path dir;
    std::shared_ptr<Pool> pool;

    BenchStore() {
        // mkdtemp replaces the X's in place, which is why the template is a mutable string and not
        // a literal.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvbench-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        pool = *sqlitedb::Connect((dir / "bench.db").string());
        (void)pool->exec("CREATE TABLE users (email TEXT PRIMARY KEY, display_name TEXT, created_at DATETIME)");
        (void)pool->exec("CREATE TABLE imap_outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT, op TEXT, "
                         "status TEXT, retries INTEGER, started_at DATETIME)");
        (void)pool->exec("CREATE TABLE log (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT, at DATETIME, note TEXT)");
        (void)withTx(*pool, [](Tx& tx) -> Status {
            // One transaction around all the rows spares the setup a commit per row; the first
            // failing insert ends the seeding.
            for (int i = 0; i < kUsers; ++i) {
                auto r = tx.exec("INSERT INTO users (email, display_name, created_at) VALUES (?, ?, NOW())",
                                 "user" + std::to_string(i) + "@example.org", "User " + std::to_string(i));
                if (!r) return r.error();
            }
            return Status::Ok();
        });
    }
    ~BenchStore() {
        // The pool is closed and released before its directory is deleted. The error_code overload
        // keeps a failed removal from throwing out of the destructor.
        pool->close();
        pool.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

BenchStore& store() {
    // Built on the first call, so the gate and rewrite benchmarks don't need a database. Callers
    // fetch it before their timed loop, which keeps the seeding out of the figures.
    static BenchStore s;
    return s;
}

void BM_GatePlainStatement(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sqlitedb::mayNeedRewrite(kPlainSelect));
}
BENCHMARK(BM_GatePlainStatement);

void BM_GateMySQLStatement(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sqlitedb::mayNeedRewrite(kClaimQuery));
}
BENCHMARK(BM_GateMySQLStatement);

void BM_RewriteUncached(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sqlitedb::rewrite(kClaimQuery));
}
BENCHMARK(BM_RewriteUncached);

// What a hot MySQL-dialect statement costs after its first use: a cache hit, no rewrite.
void BM_RewriteCachedPrepare(benchmark::State& state) {
    // Taken once, so borrowing a connection is not timed and each prepare runs on the same one.
    auto conn = store().pool->conn();
    for (auto _ : state) {
        // Prepared but not executed; imap_outbox exists in the store so that this statement can
        // compile.
        auto stmt = conn->prepare(kClaimQuery);
        benchmark::DoNotOptimize(stmt.ok());
    }
}
BENCHMARK(BM_RewriteCachedPrepare);

void BM_PrimaryKeyLookup(benchmark::State& state) {
    auto& s = store();
    int i = 0;
    for (auto _ : state) {
        // Walks the keys in order and wraps: iteration 10000 asks for user0 again. Building the
        // string is part of the measured time.
        const std::string email = "user" + std::to_string(i++ % kUsers) + "@example.org";
        auto row = s.pool->queryRow("SELECT email, display_name, created_at FROM users WHERE email = ?", email);
        if (!row) state.SkipWithError(row.error().what().c_str());
        // Reading created_at puts the conversion to a time value into the cost.
        benchmark::DoNotOptimize(row->time(2));
    }
}
BENCHMARK(BM_PrimaryKeyLookup);

void BM_InsertAutocommit(benchmark::State& state) {
    auto& s = store();
    const Time now = fromSystem(std::chrono::system_clock::now());
    for (auto _ : state) {
        // With no transaction open, SQLite commits each row on its own.
        auto r = s.pool->exec("INSERT INTO log (email, at, note) VALUES (?, ?, ?)", "a@example.org", now, "autocommit");
        if (!r) state.SkipWithError(r.error().what().c_str());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertAutocommit);

// Rows inserted one statement at a time inside transactions of 1000 rows.
void BM_InsertInTransaction(benchmark::State& state) {
    auto& s = store();
    const Time now = fromSystem(std::chrono::system_clock::now());
    auto tx = s.pool->begin();
    int64_t inTx = 0;
    for (auto _ : state) {
        auto r = tx->exec("INSERT INTO log (email, at, note) VALUES (?, ?, ?)", "a@example.org", now, "in tx");
        if (!r) state.SkipWithError(r.error().what().c_str());
        // The commit and the next begin fall inside the timed loop, spread over 1000 rows. After
        // 2500 iterations two commits have been timed, and the remaining 500 rows are committed
        // after the loop.
        if (++inTx == 1000) {
            (void)tx->commit();
            tx = s.pool->begin();
            inTx = 0;
        }
    }
    (void)tx->commit();
    // One row per iteration, so items per second compare directly with the autocommit run.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertInTransaction);

}  // namespace
