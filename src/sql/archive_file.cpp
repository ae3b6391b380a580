#include "sql/archive_file.hpp"

#include <sqlite3.h>

namespace qv::sql {

namespace {

Status run(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        Error e(msg ? msg : "sqlite exec failed");
        // sqlite3_exec allocates the message and leaves freeing it to the caller, here once the
        // Error has been built.
        sqlite3_free(msg);
        return e;
    }
    return Status::Ok();
}

}  // namespace

Status setWriteOnceFileSettings(sqlite3* db) { return run(db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"); }

Status setReadOnlyFileSettings(sqlite3* db) { return run(db, "PRAGMA journal_mode = OFF;"); }

}  // namespace qv::sql
