/*
 * Installs, renews and drops values that the database keeps current through triggers, with a row
 * in schema_migrations as the sign that a value may be read. Statements go into one ordered list,
 * schema first and triggers after, and run until one fails. The fill and the record share a
 * transaction, with the record as the last write of an install. Dropping goes the other way:
 * record first, then triggers.
 */
#include "sql/kept_by_triggers.hpp"

#include <fmt/format.h>

#include <optional>

#include "sql/errors.hpp"
#include "sql/migrations.hpp"
#include "sql/pool.hpp"
#include "sql/tx.hpp"

namespace qv::sql {

namespace {

// Steps come first because a trigger may name a table or column they make. Each trigger adds a
// drop and a create, so one step and six triggers give 1 + 2 * 6 = 13 statements.
std::vector<std::string> schemaSteps(const std::vector<std::string>& steps, const std::vector<StoreTrigger>& triggers) {
    std::vector<std::string> out = steps;
    for (const StoreTrigger& t : triggers) {
        out.push_back("DROP TRIGGER IF EXISTS " + t.name);
        out.push_back(t.text);
    }
    return out;
}

// Takes a Pool or a Tx; that choice decides whether the statements before a failing one belong to
// a transaction with it.
template <class Runner>
Status runAll(Runner& on, const std::vector<std::string>& statements) {
    for (const std::string& s : statements)
        if (auto r = on.exec(s); !r) return r.error();
    return Status::Ok();
}

Status fillAndRecord(Tx& tx, std::string_view migration, const KeptFill& fill) {
    if (Status st = fill(tx); !st) return st;
    if (auto r = tx.exec("INSERT INTO schema_migrations (name) VALUES (?)", std::string(migration)); !r)
        return r.error();
    return Status::Ok();
}

}  // namespace

StoreTrigger storeTrigger(std::string_view name, std::string_view event, const std::vector<std::string>& body,
                          std::string_view when) {
    std::string text = fmt::format("CREATE TRIGGER {} {} FOR EACH ROW {}BEGIN ", name, event, when);
    for (const std::string& s : body) text += s + "; ";
    return {std::string(name), text + "END"};
}

Status installKept(Pool& pool, std::string_view migration, const std::vector<std::string>& steps,
                   const std::vector<StoreTrigger>& triggers, const KeptFill& fill) {
    if (Status st = ensureMigrationsTable(pool); !st) return st;
    const std::vector<std::string> schema = schemaSteps(steps, triggers);
    if (pool.dialect() == sql::Dialect::SQLite) {
        return withTx(pool, [&](Tx& tx) -> Status {
            if (Status st = runAll(tx, schema); !st) return st;
            return fillAndRecord(tx, migration, fill);
        });
    }
    if (Status st = runAll(pool, schema); !st) return st;
    return withTx(pool, [&](Tx& tx) { return fillAndRecord(tx, migration, fill); });
}

Result<int> refreshKeptTriggers(Pool& pool, const std::vector<StoreTrigger>& triggers) {
    if (pool.dialect() != sql::Dialect::SQLite) return 0;
    return withTx(pool, [&](Tx& tx) -> Result<int> {
        int remade = 0;
        for (const StoreTrigger& t : triggers) {
            auto row = tx.queryRow("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?", t.name);
            // Stays empty when the catalogue has no such trigger, and an empty optional equals no
            // string, so a missing trigger is created and counted below.
            std::optional<std::string> stored;
            if (row) {
                if (Status st = row->scan(stored); !st) return st.error();
            } else if (!row.error().is(kNoRows)) {
                return row.error();
            }
            // An exact text comparison: one changed space in the caller's text is enough to remake
            // the trigger.
            if (stored == t.text) continue;
            if (Status st = runAll(tx, {"DROP TRIGGER IF EXISTS " + t.name, t.text}); !st) return st.error();
            ++remade;
        }
        return remade;
    });
}

Status dropKept(Pool& pool, std::string_view migration, const std::vector<StoreTrigger>& triggers) {
    if (Status st = forgetMigration(pool, migration); !st) return st;
    for (const StoreTrigger& t : triggers)
        if (auto r = pool.exec("DROP TRIGGER IF EXISTS " + t.name); !r) return r.error();
    return Status::Ok();
}

Status shapeKeptForCopy(Pool& pool, const KeptSpec& spec) {
    if (Status st = dropKept(pool, spec.migration, spec.triggers); !st) return st;
    return runAll(pool, spec.steps);
}

Status rearmKept(Pool& pool, const KeptSpec& spec) {
    // installKept runs the steps again after shapeKeptForCopy ran them, so they must bear
    // repeating or be built afresh for the database as it stands.
    if (!migrationRecorded(pool, spec.migration))
        return installKept(pool, spec.migration, spec.steps, spec.triggers, spec.fill);
    std::vector<std::string> remake;
    for (const StoreTrigger& t : spec.triggers) {
        remake.push_back("DROP TRIGGER IF EXISTS " + t.name);
        remake.push_back(t.text);
    }
    return runAll(pool, remake);
}

}  // namespace qv::sql
