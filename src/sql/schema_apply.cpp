/*
 * Brings a database up to the embedded schema and then checks what is really there. The appliers
 * split the text, run each statement and only log failures, so they return nothing to judge by.
 * ApplySchema therefore runs them first and afterwards compares the engine's catalogue with the
 * inventory read from the same text. SQLite gets one transaction plus a pass for added columns;
 * the other dialect runs statement by statement, with a second try for unknown collations.
 */
#include <algorithm>
#include <set>

#include "sql/pool.hpp"
#include "sql/schema.hpp"
#include "sql/schema_inventory.hpp"
#include "sql/tx.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::sql {

namespace {

// The collations of the MariaDB text that older servers lack (UCA 14 came with MariaDB 10.10,
// the NO PAD ones with 10.2), each with the one the text used before.
struct OlderCollation {
    std::string_view newer, older;
};
constexpr OlderCollation kOlderCollations[] = {
    {"utf8mb4_uca1400_nopad_as_ci", "utf8mb4_unicode_ci"},
    {"utf8mb4_nopad_bin", "utf8mb4_bin"},
};

}  // namespace

// Replaces every newer name in the statement, not just the refused one, so a single retry is
// enough for a statement that uses both. For example, "COLLATE utf8mb4_nopad_bin" becomes "COLLATE
// utf8mb4_bin". An empty result tells the caller there is nothing to retry.
std::string withOlderCollations(std::string_view stmt, std::string_view refusal) {
    if (refusal.find("Unknown collation") == std::string_view::npos) return {};
    std::string out(stmt);
    bool changed = false;
    for (const OlderCollation& c : kOlderCollations) {
        // The search resumes behind the inserted name, so replaced text is not scanned again.
        for (size_t at = out.find(c.newer); at != std::string::npos; at = out.find(c.newer, at + c.older.size())) {
            out.replace(at, c.newer.size(), c.older);
            changed = true;
        }
    }
    return changed ? out : std::string();
}

namespace {

// Runs every statement of the text; a failing one is logged and skipped.
template <class Runner>
void runEach(Runner& on, const std::vector<std::string>& statements, std::string_view failureTag) {
    // Serves both a Tx and the Pool. Failures stay in the log and are not returned, so the caller
    // cannot tell whether a statement failed.
    for (const std::string& stmt : statements) {
        if (stmt.empty()) continue;
        if (auto r = on.exec(stmt); !r) log::printf("[db] {} (non-fatal): {}", failureTag, r.error().message);
    }
}

void applyStatements(Pool& pool, std::string_view schemaText, std::string_view failureTag) {
    for (const std::string& stmt : splitSQLStatements(schemaText)) {
        if (stmt.empty()) continue;
        auto r = pool.exec(stmt);
        if (r) continue;
        if (const std::string older = withOlderCollations(stmt, r.error().message); !older.empty()) {
            log::printf("[db] {}: {}; using the older collation", failureTag, r.error().message);
            // Overwrites r, so if the retry fails too, the line below logs the second error;
            // without a retry it logs the first.
            r = pool.exec(older);
            if (r) continue;
        }
        log::printf("[db] {} (non-fatal): {}", failureTag, r.error().message);
    }
}

// SQLite takes the whole text as one transaction: a new store then writes its catalogue once
// instead of once per statement, and a failing statement undoes only its own work. Should the
// transaction itself fail, the text runs again statement by statement (each one stands alone).
void applySQLiteStatements(Pool& pool, std::string_view schemaText, std::string_view failureTag) {
    const std::vector<std::string> statements = splitSQLStatements(schemaText);
    Status st = withTx(pool, [&](Tx& tx) -> Status {
        // Statement errors are swallowed inside, so the callback reports success and does not
        // itself cause a rollback. What reaches st is trouble with the transaction as a whole.
        runEach(tx, statements, failureTag);
        return Status::Ok();
    });
    if (st) return;
    log::printf("[db] sqlite schema transaction (non-fatal, applied statement by statement): {}", st.error().message);
    runEach(pool, statements, failureTag);
}

Result<std::set<std::string>> existingTables(Pool& pool) {
    const bool sqlite = pool.dialect() == sql::Dialect::SQLite;
    auto rows = pool.query(sqlite ? "SELECT name FROM sqlite_master WHERE type = 'table'"
                                  : "SELECT TABLE_NAME FROM information_schema.TABLES "
                                    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'BASE TABLE'");
    if (!rows) return rows.error();
    std::set<std::string> out;
    while (rows->next()) {
        auto name = rows->text(0);
        if (!name) return name.error();
        out.insert(*name);
    }
    // next() also ends the loop on an error. Without this check a read broken off halfway would
    // make existing tables look missing.
    if (!rows->status()) return rows->status().error();
    return out;
}

// table_info leaves generated columns out; table_xinfo lists them.
constexpr const char* kSQLiteColumnCount = "SELECT COUNT(*) FROM pragma_table_xinfo(?) WHERE name = ?";

// Every table and added column the text promises, by the engine's catalogue.
Status checkInventory(Pool& pool, const SchemaInventory& inv) {
    auto tables = existingTables(pool);
    if (!tables) return tables.error();
    std::vector<std::string> missing;
    for (const auto& t : inv.tables)
        if (!tables->count(t)) missing.push_back(t);
    std::vector<std::string> missingColumns;
    for (const auto& [table, column] : inv.columns) {
        // Skips columns of a table that is absent, since that table is already reported, and of
        // one the inventory does not require, such as a table whose parent the text does not
        // create.
        if (!tables->count(table) || std::find(inv.tables.begin(), inv.tables.end(), table) == inv.tables.end())
            continue;
        auto has = hasColumn(pool, table, column);
        // A failed lookup ends the check with its own error, so it is not mistaken for a missing
        // column.
        if (!has) return has.error();
        if (!*has) missingColumns.push_back(table + "." + column);
    }
    if (missing.empty() && missingColumns.empty()) return Status::Ok();
    // With both kinds missing the message reads like "missing tables: a, b; missing columns: c.d".
    std::string msg;
    if (!missing.empty()) msg = "missing tables: " + text::join(missing, ", ");
    if (!missingColumns.empty())
        msg += (msg.empty() ? "" : "; ") + ("missing columns: " + text::join(missingColumns, ", "));
    return Error(std::move(msg));
}

}  // namespace

// COUNT(*) yields one row even when nothing matches, so an absent column is a 0 and not a no-rows
// error. An unknown table likewise gives false.
Result<bool> hasColumn(Pool& pool, const std::string& table, const std::string& column) {
    const bool sqlite = pool.dialect() == sql::Dialect::SQLite;
    auto row = pool.queryRow(sqlite ? kSQLiteColumnCount
                                    : "SELECT COUNT(*) FROM information_schema.COLUMNS "
                                      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND COLUMN_NAME = ?",
                             table, column);
    if (!row) return row.error();
    auto n = row->int64(0);
    if (!n) return n.error();
    return *n > 0;
}

void ensureSQLiteSchema(Pool& pool) {
    applySQLiteStatements(pool, sqliteSchemaText(), "sqlite schema statement");
    log::printf("[db] SQLite schema applied");
}

void ensureSQLiteColumns(Pool& pool) {
    bool added = false;
    for (const SQLiteAddedColumn& c : sqliteAddedColumns()) {
        auto row = pool.queryRow(kSQLiteColumnCount, c.Table, c.Column);
        // Folds a failed query and an unreadable count into one Result, so one branch logs both.
        Result<int64_t> count = row ? row->int64(0) : Result<int64_t>(row.error());
        if (!count) {
            log::printf("[db] sqlite column check {}.{}: {}", c.Table, c.Column, count.error().message);
            // When the check fails it is unknown whether the column exists, so no ALTER is tried.
            continue;
        }
        if (*count >= 1) continue;
        if (auto r = pool.exec(c.Statement); !r) {
            log::printf("[db] sqlite column add {}.{} (non-fatal): {}", c.Table, c.Column, r.error().message);
        } else {
            log::printf("[db] sqlite column added: {}.{}", c.Table, c.Column);
            // Set only after a successful ALTER, so a store that is already complete does not run
            // the whole text a second time.
            added = true;
        }
    }
    // The text's indexes over an added column could not be made before it existed.
    if (added) applySQLiteStatements(pool, sqliteSchemaText(), "sqlite schema statement");
}

void ensureSchemaOn(Pool& pool) {
    applyStatements(pool, mysqlSchemaText(), "schema statement");
    log::printf("[db] Schema migration complete");
}

Status ApplySchema(Pool& pool) {
    static constexpr std::string_view kContext = "schema could not be applied (check the user's CREATE privilege)";
    const bool sqlite = pool.dialect() == sql::Dialect::SQLite;
    if (sqlite) {
        // Tables come first: on a new store the column pass would otherwise find no table to
        // alter.
        ensureSQLiteSchema(pool);
        ensureSQLiteColumns(pool);
    } else {
        ensureSchemaOn(pool);
    }
    // Asked before the inventory, so an unusable users table is reported with the engine's own
    // error.
    if (auto r = pool.exec("SELECT 1 FROM users LIMIT 1"); !r) return r.error().wrap(kContext);
    if (Status st = checkInventory(pool, sqlite ? sqliteSchemaInventory() : mysqlSchemaInventory()); !st)
        return st.error().wrap(kContext);
    return Status::Ok();
}

}  // namespace qv::sql
