// The files area's entry table: the start-up schema makes it, and whatever reads or changes it
// (folder counts and folder deletion among them) makes sure of it first, with the schema's own
// statement, so a store whose schema step failed still gets it. Running it again changes nothing.
#pragma once

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// The schema's user_files statements on the pool's engine; their error, if any.
Status EnsureUserFilesTable(sql::Pool& db);

}  // namespace qv::store
