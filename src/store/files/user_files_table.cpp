/*
 * Applies the schema's own statements for the user_files table to the caller's pool.
 */
#include "store/files/user_files_table.hpp"

#include "sql/schema.hpp"

namespace qv::store {

Status EnsureUserFilesTable(sql::Pool& db) { return sql::ensureSchemaTable(db, "user_files"); }

}  // namespace qv::store
