/*
 * Rewrites SQLite time texts column by column: table names come from sqlite_master, columns are
 * picked by declared type, and one UPDATE per column does the work inside the database. readNames
 * copies each list out and closes its result, so no connection stays held while the updates run. A
 * column whose UPDATE fails is logged and the loop goes on with the next.
 */
#include <vector>

#include "sql/normalize.hpp"
#include "sql/pool.hpp"
#include "util/log.hpp"

namespace qv::sql {

namespace {

// A quoted SQL identifier: in double quotes, inner double quotes doubled.
std::string quotedIdent(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        // For example, a"b comes out as "a""b".
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Every readable first-column text of the result, the result closed afterwards.
Result<std::vector<std::string>> readNames(Result<Rows> rows) {
    if (!rows) return rows.error();
    std::vector<std::string> out;
    while (rows->next()) {
        if (auto name = rows->text(0)) out.push_back(std::move(name).value());
    }
    rows->close();
    return out;
}

}  // namespace

void normalizeTimeDefaults(Pool& pool, const config::EnvLookup& env) {
    if (pool.dialect() != sql::Dialect::SQLite) return;
    if (auto skip = env("SKIP_TIME_NORMALIZE"); skip && *skip == "1") {
        log::printf("[db] normalizeTimeDefaults skipped (SKIP_TIME_NORMALIZE=1)");
        return;
    }
    auto tables =
        readNames(pool.query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"));
    if (!tables) {
        log::printf("[db] normalizeTimeDefaults: list tables: {}", tables.error().message);
        return;
    }
    int64_t total = 0;
    for (const std::string& table : *tables) {
        // SQLite's LIKE ignores ASCII case by default, so a column declared datetime or varchar
        // matches too.
        auto columns = readNames(pool.query(
            "SELECT name FROM pragma_table_info(?) WHERE type LIKE '%CHAR%' OR type LIKE '%DATE%' OR type LIKE '%TIME%'",
            table));
        if (!columns) continue;
        const std::string t = quotedIdent(table);
        for (const std::string& column : *columns) {
            const std::string c = quotedIdent(column);
            // Names cannot be bound as parameters, hence the quoting. 2001-02-03 04:05:06 becomes
            // 2001-02-03T04:05:06Z; the pattern wants a space after the day, so a converted text
            // no longer matches and a second run leaves it alone. The typeof test leaves NULL,
            // numbers and blobs untouched.
            const std::string sql = "UPDATE " + t + " SET " + c + " = CAST(replace(" + c +
                                    ", ' ', 'T') || 'Z' AS TEXT) " + "WHERE typeof(" + c + ") = 'text' AND " + c +
                                    " LIKE '____-__-__ __:__:__%'";
            auto r = pool.exec(sql);
            if (!r) {
                log::printf("[db] normalizeTimeDefaults: {}.{}: {}", table, column, r.error().message);
                continue;
            }
            if (r->rowsAffected > 0) {
                log::printf("[db] normalizeTimeDefaults: {}.{}: normalized {} rows", table, column, r->rowsAffected);
                total += r->rowsAffected;
            }
        }
    }
    if (total > 0) log::printf("[db] normalizeTimeDefaults: {} values rewritten to canonical T-format", total);
}

}  // namespace qv::sql
