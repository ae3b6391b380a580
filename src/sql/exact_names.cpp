#include "sql/migrations.hpp"

#include <string>

#include "sql/pool.hpp"

namespace qv::sql {

namespace {

// The MariaDB columns whose texts are unique or ordered as names: compared exactly, as on
// SQLite, so that "Resume" and "Résumé", "Strasse" and "Straße", "カナ" and "かな" or two
// emoji are two names on both engines (letter case is the stores' own business, through
// lower()). The declarations equal those of the schema text.
struct ExactColumn {
    const char* table;
    const char* column;
    const char* declaration;
};
constexpr ExactColumn kExactColumns[] = {
    {"note_folders", "name", "VARCHAR(128) COLLATE utf8mb4_bin NOT NULL"},
    {"calendars", "name", "VARCHAR(255) COLLATE utf8mb4_bin NOT NULL"},
};

}  // namespace

Status ExactNameCollation(Pool& pool) {
    if (pool.dialect() == "sqlite") return Status::Ok();  // SQLite compares texts exactly
    for (const ExactColumn& c : kExactColumns) {
        auto row = pool.queryRow(
            "SELECT COLLATION_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
            "AND TABLE_NAME = ? AND COLUMN_NAME = ?",
            std::string(c.table), std::string(c.column));
        if (!row) return row.error().wrap(std::string(c.table) + "." + c.column);
        std::optional<std::string> collation;
        if (Status st = row->scan(collation); !st) return st;
        if (collation.value_or("") == "utf8mb4_bin") continue;
        const std::string alter =
            std::string("ALTER TABLE ") + c.table + " MODIFY COLUMN " + c.column + " " + c.declaration;
        if (auto r = pool.exec(alter); !r) return r.error().wrap(std::string(c.table) + "." + c.column);
    }
    return Status::Ok();
}

}  // namespace qv::sql
