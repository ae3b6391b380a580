// The files area's entry table, which the start-up schema does not carry: created on first use
// by whatever reads or changes it (folder counts and folder deletion among them), with one
// statement per engine. Running it again changes nothing.
#pragma once

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// CREATE TABLE IF NOT EXISTS user_files on the pool's engine; its error, if any.
Status EnsureUserFilesTable(sql::Pool& db);

}  // namespace qv::store
