#include "sql/migrations.hpp"

#include <string>

#include "sql/pool.hpp"

namespace qv::sql {

namespace {

// The MariaDB columns whose texts are unique, searched or ordered as names, with the collation
// that makes them answer as on SQLite: note folder and calendar names exactly, so that
// "Resume" and "Résumé", "Strasse" and "Straße", "カナ" and "かな" or two emoji are two names on
// both engines (letter case is the stores' own business, through lower()); a contact's address,
// name and company ignoring letter case only. The NO PAD collations count trailing spaces
// ("a " is not "a"). The declarations equal those of the schema text.
struct CollatedColumn {
    const char* table;
    const char* column;
    const char* collation;
    const char* declaration;
};
constexpr CollatedColumn kCollatedColumns[] = {
    {"note_folders", "name", "utf8mb4_bin", "VARCHAR(128) COLLATE utf8mb4_bin NOT NULL"},
    {"calendars", "name", "utf8mb4_nopad_bin", "VARCHAR(255) COLLATE utf8mb4_nopad_bin NOT NULL"},
    {"contacts", "contact_email", "utf8mb4_uca1400_nopad_as_ci",
     "VARCHAR(255) COLLATE utf8mb4_uca1400_nopad_as_ci NOT NULL"},
    {"contacts", "contact_name", "utf8mb4_uca1400_nopad_as_ci", "VARCHAR(255) COLLATE utf8mb4_uca1400_nopad_as_ci"},
    {"contacts", "company", "utf8mb4_uca1400_nopad_as_ci", "VARCHAR(255) COLLATE utf8mb4_uca1400_nopad_as_ci"},
};

}  // namespace

Status ExactNameCollation(Pool& pool) {
    if (pool.dialect() == sql::Dialect::SQLite) return Status::Ok();  // SQLite compares texts exactly
    for (const CollatedColumn& c : kCollatedColumns) {
        auto row = pool.queryRow(
            "SELECT COLLATION_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
            "AND TABLE_NAME = ? AND COLUMN_NAME = ?",
            std::string(c.table), std::string(c.column));
        if (!row) return row.error().wrap(std::string(c.table) + "." + c.column);
        std::optional<std::string> collation;
        if (Status st = row->scan(collation); !st) return st;
        if (collation.value_or("") == c.collation) continue;
        const std::string alter =
            std::string("ALTER TABLE ") + c.table + " MODIFY COLUMN " + c.column + " " + c.declaration;
        if (auto r = pool.exec(alter); !r) return r.error().wrap(std::string(c.table) + "." + c.column);
    }
    return Status::Ok();
}

}  // namespace qv::sql
