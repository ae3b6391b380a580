// Engine settings of SQLite files the process keeps apart from the store (mailbox archives),
// opened on connections of their own. Named here so that engine settings stay inside sql/.
#pragma once

#include "util/result.hpp"

struct sqlite3;

namespace qv::sql {

// A file written from start to end and only then renamed into place: no journal and no syncs,
// since an interrupted write leaves only a temporary file that is thrown away.
Status setWriteOnceFileSettings(sqlite3* db);
// A file that is only read: no journal.
Status setReadOnlyFileSettings(sqlite3* db);

}  // namespace qv::sql
