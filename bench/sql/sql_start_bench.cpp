// Cold start of an empty SQLite store as the server does it: open, schema text, added-column
// checks, time normaliser, then the one-time migrations (recorded on the first start).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/config.hpp"
#include "sql/connect.hpp"
#include "sql/migrations.hpp"
#include "sql/normalize.hpp"
#include "sql/store.hpp"
#include "util/log.hpp"

using namespace qv;

namespace {

void runStartupMigrations() {
    sql::RunOneTimeMigration("backfill_message_mailboxes_is_current", sql::BackfillIsCurrent);
    sql::RunOneTimeMigration("backfill_chat_attachment_html", [] {
        return sql::BackfillChatAttachmentHTML([](std::string_view md, const sql::ChatAttachmentLookup&) { return std::string(md); },
                                               [](int64_t) -> Result<std::optional<sql::ChatAttachmentRecord>> {
                                                   return std::optional<sql::ChatAttachmentRecord>();
                                               });
    });
    sql::RunOneTimeMigration("backfill_chat_body_html",
                             [] { return sql::BackfillChatBodyHTML([](std::string_view md) { return std::string(md); }); });
    sql::RunOneTimeMigration("normalize_calendar_colors", sql::NormalizeCalendarColors);
}

void BM_ColdStartEmptySQLiteStore(benchmark::State& state) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvstart-XXXXXX").string();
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
        cfg.SQLitePath = (dir / ("store" + std::to_string(n++) + ".db")).string();
        state.ResumeTiming();

        if (Status st = sql::Connect(cfg, opts); !st) state.SkipWithError(st.error().message.c_str());
        runStartupMigrations();

        state.PauseTiming();
        auto pool = sql::db();
        sql::resetStore();
        pool->close();
        state.ResumeTiming();
    }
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
    if (Status st = sql::Connect(cfg, opts); !st) state.SkipWithError(st.error().message.c_str());
    runStartupMigrations();
    for (auto _ : state) {
        auto pool = sql::db();
        sql::resetStore();
        pool->close();
        if (Status st = sql::Connect(cfg, opts); !st) state.SkipWithError(st.error().message.c_str());
        runStartupMigrations();
    }
    auto pool = sql::db();
    sql::resetStore();
    pool->close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_WarmRestartSQLiteStore)->Unit(benchmark::kMillisecond);

}  // namespace
