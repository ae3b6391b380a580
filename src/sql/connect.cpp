#include "sql/connect.hpp"

#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "sql/batch.hpp"
#include "sql/kept_values.hpp"
#include "sql/mysql.hpp"
#include "sql/normalize.hpp"
#include "sql/pool.hpp"
#include "sql/schema.hpp"
#include "sql/search_index.hpp"
#include "sql/sqlite.hpp"
#include "util/log.hpp"

namespace qv::sql {

namespace {

struct GuideNoteSeed {
    std::mutex mu;  // guards fn
    std::function<void(Pool&)> fn;
};

GuideNoteSeed& guideNoteSeed() {
    static GuideNoteSeed seed;
    return seed;
}

void waitBeforeRetry(const ConnectOptions& opts) {
    if (opts.sleep) {
        opts.sleep(opts.retryDelay);
    } else {
        std::this_thread::sleep_for(opts.retryDelay);
    }
}

// A store without a single table of its own (a new file, an empty database). A failed read says
// no: the start then treats the store as an older one, which is always safe.
bool holdsNoTables(Pool& pool) {
    auto row = pool.queryRow(pool.dialect() == sql::Dialect::SQLite
                                 ? "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"
                                 : "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()");
    if (!row) return false;
    auto n = row->int64(0);
    return n && *n == 0;
}

// Schema, added columns, search index and kept values, each step on its own.
void bringSQLiteStoreUpToDate(Pool& pool) {
    ensureSQLiteSchema(pool);
    ensureSQLiteColumns(pool);
    (void)ensureSQLiteSearchIndex(pool);
    ensureKeptValues(pool);
}

// A new store takes every step as one transaction: its catalogue is written once, not once for
// each step. False when that failed, and then nothing of it stays.
bool madeInOneTransaction(Pool& pool) {
    BatchScope batch(pool);
    Status st = batch.status();
    if (st) {
        bringSQLiteStoreUpToDate(pool);
        st = batch.commit();
    }
    if (!st) log::printf("[db] new store as one transaction (non-fatal, made step by step): {}", st.error().message);
    return st.ok();
}

}  // namespace

void setSeedMarkdownGuideNote(std::function<void(Pool&)> seed) {
    auto& s = guideNoteSeed();
    std::lock_guard lk(s.mu);
    s.fn = std::move(seed);
}

void SeedMarkdownGuideNote(Pool& pool) {
    std::function<void(Pool&)> fn;
    {
        auto& s = guideNoteSeed();
        std::lock_guard lk(s.mu);
        fn = s.fn;
    }
    if (fn) fn(pool);
}

Result<Connected> Connect(const config::Config& cfg, const ConnectOptions& opts) {
    if (cfg.DBName == "sqlite") return connectSQLite(cfg, opts);
    return connectMySQL(cfg, opts);
}

Result<Connected> connectSQLite(const config::Config& cfg, const ConnectOptions& opts) {
    const std::string path = cfg.SQLitePath.empty() ? "quorvane.db" : cfg.SQLitePath;
    auto pool = sqlitedb::Connect(path);
    if (!pool) return pool.error().wrap("failed to connect to SQLite");
    const bool created = holdsNoTables(**pool);
    if (!created || !madeInOneTransaction(**pool)) bringSQLiteStoreUpToDate(**pool);
    // A new store holds no times written in the older form.
    if (!created) normalizeTimeDefaults(**pool, opts.env);
    SeedMarkdownGuideNote(**pool);
    log::printf("[db] Connected to SQLite at {}", path);
    return Connected{std::move(pool).value(), PoolInfo{"sqlite", 0, path, ""}, created};
}

Result<Connected> connectMySQL(const config::Config& cfg, const ConnectOptions& opts) {
    mysqldb::Target target;
    target.host = cfg.DBHost == "localhost" ? "127.0.0.1" : cfg.DBHost;
    target.port = cfg.DBPort;
    target.user = cfg.DBUser;
    target.password = cfg.DBPass;
    target.database = cfg.DBName;
    auto pool = mysqldb::Open(target);
    if (!pool) return pool.error().wrap("failed to open DB");

    Error last("no connection attempt made");
    for (int attempt = 1; attempt <= opts.attempts; ++attempt) {
        Status st = (*pool)->ping();
        if (st) {
            log::printf("[db] Connected to MariaDB");
            const bool created = holdsNoTables(**pool);
            ensureSchemaOn(**pool);
            ensureKeptValues(**pool);
            SeedMarkdownGuideNote(**pool);
            return Connected{std::move(pool).value(), PoolInfo{cfg.DBHost, cfg.DBPort, cfg.DBName, cfg.DBUser},
                             created};
        }
        last = st.error();
        log::printf("[db] Connection attempt {} failed: {}", attempt, last.message);
        waitBeforeRetry(opts);
    }
    return last.wrap("failed to connect to DB after 30s");
}

}  // namespace qv::sql
