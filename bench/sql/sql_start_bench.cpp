// Cold start of an empty SQLite store as the server does it: open, schema text, added-column
// checks, time normaliser, then the one-time migrations (recorded on the first start).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "sql/connect.hpp"
#include "sql/migrations.hpp"
#include "sql/normalize.hpp"
#include "sql/pool.hpp"
#include "util/log.hpp"

using namespace qv;

namespace {

// Both benchmarks call this after sql::Connect, so a cold and a warm start go through the same
// four migrations in the same order; only the state of the store differs.
void runStartupMigrations(sql::Pool& db) {
    sql::RunOneTimeMigration(db, "backfill_message_mailboxes_is_current", [&db] { return sql::BackfillIsCurrent(db); });
    sql::RunOneTimeMigration(db, "backfill_chat_attachment_html", [&db] {
        return sql::BackfillChatAttachmentHTML(
            db, [](std::string_view md, const sql::ChatAttachmentLookup&) { return std::string(md); },
            [](int64_t) -> Result<std::optional<sql::ChatAttachmentRecord>> {
                return std::optional<sql::ChatAttachmentRecord>();
            });
    });
    sql::RunOneTimeMigration(db, "backfill_chat_body_html", [&db] {
        return sql::BackfillChatBodyHTML(db, [](std::string_view md) { return std::string(md); });
    });
    sql::RunOneTimeMigration(db, "normalize_calendar_colors", [&db] { return sql::NormalizeCalendarColors(db); });
}

// Timed are Connect and the migrations; building the path and closing the pool fall between
// PauseTiming and ResumeTiming.
void BM_ColdStartEmptySQLiteStore(benchmark::State& state) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvstart-XXXXXX").string();
    // mkdtemp overwrites the six X in place, hence the writable buffer of tmpl.
    const std::filesystem::path dir = mkdtemp(tmpl.data());
    // The start's own log lines are not what is measured.
    log::setCaptureSink([](void*, std::string_view) {}, nullptr);
    config::Config cfg;
    cfg.DBName = "sqlite";
    sql::ConnectOptions opts;
    opts.env = config::mapEnv({});
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration needs a path not used before (store0.db, store1.db, ...): a reused file
        // would already hold the schema and the recorded migrations, and the start would no longer
        // be cold.
        cfg.SQLitePath = (dir / ("store" + std::to_string(n++) + ".db")).string();
        state.ResumeTiming();

        auto opened = sql::Connect(cfg, opts);
        if (!opened) {
            state.SkipWithError(opened.error().message.c_str());
            break;
        }
        runStartupMigrations(*opened->pool);

        state.PauseTiming();
        opened->pool->close();
        state.ResumeTiming();
    }
    // With an error_code, remove_all reports a failed cleanup there instead of throwing.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ColdStartEmptySQLiteStore)->Unit(benchmark::kMillisecond);

// The same store started again: nothing left to create, every migration recorded.
void BM_WarmRestartSQLiteStore(benchmark::State& state) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvstart-XXXXXX").string();
    const std::filesystem::path dir = mkdtemp(tmpl.data());
    log::setCaptureSink([](void*, std::string_view) {}, nullptr);
    config::Config cfg;
    cfg.DBName = "sqlite";
    cfg.SQLitePath = (dir / "store.db").string();
    sql::ConnectOptions opts;
    opts.env = config::mapEnv({});
    // This untimed first start creates the schema and records the migrations, so the loop measures
    // restarts only.
    auto opened = sql::Connect(cfg, opts);
    if (!opened) state.SkipWithError(opened.error().message.c_str());
    std::shared_ptr<sql::Pool> pool = opened ? opened->pool : nullptr;
    if (pool) runStartupMigrations(*pool);
    for (auto _ : state) {
        if (!pool) break;
        // The previous pool closes before the same file is opened again. Unlike in the cold case,
        // this close is part of the measured time.
        pool->close();
        auto again = sql::Connect(cfg, opts);
        if (!again) {
            state.SkipWithError(again.error().message.c_str());
            // The old pool is already closed; clearing the pointer keeps the code after the loop
            // from closing it again.
            pool = nullptr;
            break;
        }
        pool = again->pool;
        runStartupMigrations(*pool);
    }
    if (pool) pool->close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_WarmRestartSQLiteStore)->Unit(benchmark::kMillisecond);

}  // namespace
