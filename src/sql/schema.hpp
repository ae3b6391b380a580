// The store's schema: the two embedded texts (SQLite and MariaDB/MySQL), the columns older
// SQLite stores may lack, the statement splitter, and the appliers run at every start.
//
// Appliers never stop the start: each failing statement is one "(non-fatal)" log line and the
// next statement runs. Statements run without arguments (except the column check), without
// deadline. Thread-safe as far as the pool is; meant for start-up and the live switch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::sql {

class Pool;

// Statements end only at a line end, outside single quotes. Whole-line "--" comments are
// dropped (even inside a quoted text); a quote right after a backslash does not count.
// Statements come back trimmed, their final ";" kept; the last one may lack it.
std::vector<std::string> splitSQLStatements(std::string_view text);

// The embedded schema texts.
std::string_view sqliteSchemaText();
std::string_view mysqlSchemaText();

struct SQLiteAddedColumn {
    std::string Table;
    std::string Column;
    std::string Statement;
};
// The columns an older SQLite store may lack, in the order they are examined.
const std::vector<SQLiteAddedColumn>& sqliteAddedColumns();

// SQLite: the SQLite text, statement by statement, on `pool`; then "[db] SQLite schema applied".
void ensureSQLiteSchema(Pool& pool);
// SQLite: adds each column of sqliteAddedColumns() the store lacks; when it added one, applies
// the SQLite text once more, so that indexes over the new column exist too.
void ensureSQLiteColumns(Pool& pool);
// MariaDB/MySQL: the MariaDB text on `pool`; then "[db] Schema migration complete". A statement
// the server refuses for a collation it does not know (one of the text's newer ones, on a server
// older than MariaDB 10.10) runs again with the collation the text used before, so that the
// table is made, comparing as it used to, rather than missing.
void ensureSchemaOn(Pool& pool);

// The statement with each of the text's newer collations replaced by the one it used before,
// when `refusal` (the server's error text) is about an unknown collation and the statement
// names one of them; else empty.
std::string withOlderCollations(std::string_view stmt, std::string_view refusal);

// Applies the text of the pool's dialect, then checks the result: "SELECT 1 FROM users LIMIT 1",
// then that every table of the text and every column its ALTER statements (or, on SQLite, the
// added-column list) declare exists. Tables that lean on a table the text does not create are
// not required. Error: "schema could not be applied (check the
// user's CREATE privilege): <cause>".
Status ApplySchema(Pool& pool);

// Whether the table has the column, by the engine's catalogue (generated columns included).
Result<bool> hasColumn(Pool& pool, const std::string& table, const std::string& column);

}  // namespace qv::sql
