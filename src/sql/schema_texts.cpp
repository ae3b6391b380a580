/*
 * Supplies the embedded schema texts and works out from them what a database must contain
 * afterwards. The inventory comes from the same statements that the appliers run, found by
 * matching fixed prefixes rather than by parsing SQL. Lists and inventories are built on first use
 * and then shared as constants.
 */
#include "embedded/sql_schema.hpp"
#include "sql/schema.hpp"
#include "sql/schema_inventory.hpp"
#include "util/text.hpp"

namespace qv::sql {

namespace {

std::string_view embeddedSchemaFile(std::string_view name) {
    const embed::File* f = embedded::sql_schema().find(name);
    // A file that is not found gives an empty text, which splits into no statements.
    return f ? f->data : std::string_view();
}

bool isIdentChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The identifier right after `prefix` when `stmt` starts with it (ASCII case ignored).
std::string identAfterPrefix(std::string_view stmt, std::string_view prefix) {
    // An empty result means either that the prefix does not match or that no identifier character
    // follows it; callers treat both as no match.
    if (stmt.size() < prefix.size() || !text::equalFoldASCII(stmt.substr(0, prefix.size()), prefix)) return {};
    size_t end = prefix.size();
    while (end < stmt.size() && isIdentChar(stmt[end])) ++end;
    return std::string(stmt.substr(prefix.size(), end - prefix.size()));
}

// Every table named after "REFERENCES " in the statement.
std::vector<std::string> referencedTables(std::string_view stmt) {
    static constexpr std::string_view kWord = "REFERENCES ";
    std::vector<std::string> out;
    // Upper-casing ASCII keeps the length, so positions found in this copy are valid in stmt, from
    // which the name is taken in its original case.
    const std::string upper = text::toUpperASCII(stmt);
    for (size_t at = upper.find(kWord); at != std::string::npos; at = upper.find(kWord, at + 1)) {
        size_t b = at + kWord.size();
        size_t e = b;
        while (e < stmt.size() && isIdentChar(stmt[e])) ++e;
        if (e > b) out.emplace_back(stmt.substr(b, e - b));
    }
    return out;
}

SchemaInventory inventoryOf(std::string_view schemaText, bool needsParents) {
    SchemaInventory inv;
    // Parents are kept until the whole text is read, because a table may refer to one created
    // further down.
    std::vector<std::pair<std::string, std::vector<std::string>>> created;
    for (const std::string& stmt : splitSQLStatements(schemaText)) {
        if (std::string t = identAfterPrefix(stmt, "CREATE TABLE IF NOT EXISTS "); !t.empty()) {
            created.emplace_back(std::move(t), referencedTables(stmt));
            continue;
        }
        const std::string table = identAfterPrefix(stmt, "ALTER TABLE ");
        if (table.empty()) continue;
        // Starts right behind the table name, hence the leading space in the next prefix. "ALTER
        // TABLE users ADD COLUMN IF NOT EXISTS x INT" records the pair (users, x).
        const std::string rest = stmt.substr(std::string_view("ALTER TABLE ").size() + table.size());
        const std::string column = identAfterPrefix(rest, " ADD COLUMN IF NOT EXISTS ");
        if (!column.empty()) inv.columns.push_back({table, column});
    }
    auto createdHere = [&](const std::string& name) {
        for (const auto& c : created)
            if (c.first == name) return true;
        return false;
    };
    for (const auto& [table, parents] : created) {
        bool complete = true;
        // Only direct parents are looked up, and a table that refers to itself counts as created.
        for (const auto& p : parents) complete = complete && createdHere(p);
        if (complete || !needsParents) inv.tables.push_back(table);
    }
    return inv;
}

}  // namespace

std::string_view sqliteSchemaText() { return embeddedSchemaFile("sqlite.sql"); }
std::string_view mysqlSchemaText() { return embeddedSchemaFile("mysql.sql"); }

const std::vector<SQLiteAddedColumn>& sqliteAddedColumns() {
    static const std::vector<SQLiteAddedColumn> list = [] {
        std::vector<SQLiteAddedColumn> out;
        for (const std::string& raw : text::split(embeddedSchemaFile("sqlite_missing_columns.txt"), "\n")) {
            const std::string line = text::trimSpace(raw);
            if (line.empty() || line.front() == '#') continue;
            // The parts are table, column and the statement that adds it; a line that does not
            // yield three is ignored.
            auto parts = text::split(line, "|", 3);
            if (parts.size() == 3) out.push_back({parts[0], parts[1], parts[2]});
        }
        return out;
    }();
    return list;
}

const SchemaInventory& sqliteSchemaInventory() {
    static const SchemaInventory inv = [] {
        SchemaInventory i = inventoryOf(sqliteSchemaText(), false);
        // For SQLite the added-column list takes the place of any columns found in the text, as
        // that list is what ensureSQLiteColumns() works from.
        i.columns.clear();
        for (const auto& c : sqliteAddedColumns()) i.columns.push_back({c.Table, c.Column});
        return i;
    }();
    return inv;
}

// InnoDB refuses a foreign key to a missing table, so such tables wait for their parent.
const SchemaInventory& mysqlSchemaInventory() {
    static const SchemaInventory inv = inventoryOf(mysqlSchemaText(), true);
    return inv;
}

}  // namespace qv::sql
