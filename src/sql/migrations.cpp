/*
 * Treats one row per name in schema_migrations as the whole state of a migration: present means
 * done, absent means still to run. RunOneTimeMigration creates the table, counts the name, runs
 * the function and inserts the row, in that order, while the other functions write, read or delete
 * rows without running anything.
 */
#include "sql/migrations.hpp"

#include "sql/pool.hpp"
#include "sql/tx.hpp"
#include "util/log.hpp"

namespace qv::sql {

namespace {

constexpr std::string_view kCreateMigrationsTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (name VARCHAR(128) PRIMARY KEY, "
    "applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)";
// The leading space separates these options from the closing parenthesis they are appended to.
// SQLite does not accept them, so ensureMigrationsTable adds them for the other dialects only.
constexpr std::string_view kMysqlTableOptions = " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

}  // namespace

Status ensureMigrationsTable(Pool& pool) {
    std::string create(kCreateMigrationsTable);
    if (pool.dialect() != sql::Dialect::SQLite) create += kMysqlTableOptions;
    if (auto r = pool.exec(create); !r) return r.error();
    return Status::Ok();
}

Status RecordMigrationsDone(Pool& pool, std::span<const std::string_view> names) {
    if (Status st = ensureMigrationsTable(pool); !st) return st;
    return withTx(pool, [&](Tx& tx) -> Status {
        for (std::string_view name : names) {
            // The name is the primary key, so inserting a recorded one would fail; counting first
            // turns that into a skip. A name listed twice is covered too, as the second count sees
            // the row just inserted in this transaction.
            auto row = tx.queryRow("SELECT COUNT(*) FROM schema_migrations WHERE name = ?", name);
            if (!row) return row.error();
            auto n = row->int64(0);
            if (!n) return n.error();
            if (*n > 0) continue;
            if (auto r = tx.exec("INSERT INTO schema_migrations (name) VALUES (?)", name); !r) return r.error();
        }
        return Status::Ok();
    });
}

bool migrationRecorded(Pool& pool, std::string_view name) {
    auto row = pool.queryRow("SELECT COUNT(*) FROM schema_migrations WHERE name = ?", name);
    if (!row) return false;
    int64_t n = 0;
    if (!row->scan(n)) return false;
    return n > 0;
}

Status forgetMigration(Pool& pool, std::string_view name) {
    if (Status st = ensureMigrationsTable(pool); !st) return st;
    if (auto r = pool.exec("DELETE FROM schema_migrations WHERE name = ?", name); !r) return r.error();
    return Status::Ok();
}

void RunOneTimeMigration(Pool& pool, std::string_view name, const Migration& migration) {
    if (Status st = ensureMigrationsTable(pool); !st) {
        log::printf("[db] create schema_migrations table: {}", st.error().message);
        return;
    }
    auto row = pool.queryRow("SELECT COUNT(*) FROM schema_migrations WHERE name = ?", name);
    // Folds a failed query and an unreadable count into one Result, so the single check below
    // handles both.
    Result<int64_t> count = row ? row->int64(0) : Result<int64_t>(row.error());
    if (!count) {
        log::printf("[db] check migration {}: {}", name, count.error().message);
        return;
    }
    if (*count > 0) return;
    // The name is inserted only after the migration succeeds. If the process stops in between, or
    // the insert fails, the migration runs again, so it must cope with its own finished work.
    if (Status st = migration(); !st) {
        log::printf("[db] migration {} failed (will retry on next startup): {}", name, st.error().message);
        return;
    }
    if (auto r = pool.exec("INSERT INTO schema_migrations (name) VALUES (?)", name); !r) {
        log::printf("[db] record migration {}: {}", name, r.error().message);
        return;
    }
    log::printf("[db] one-time migration {} applied", name);
}

}  // namespace qv::sql
