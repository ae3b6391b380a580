// MySQL-dialect to SQLite rewriting of statement texts, applied when the SQLite driver prepares
// a statement. Pure functions over immutable patterns compiled once: thread-safe, never fail.
// A statement the gate passes over, and every part no rule matches, comes back byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace qv::sql::sqlitedb {

// Cheap pre-check: could the text hold a MySQL construct at all?
bool mayNeedRewrite(std::string_view sql);

// The twelve substitutions in their fixed order, behind the gate.
std::string rewrite(std::string_view sql);

// "HOUR" -> "hours", … ; anything else (DAY) -> "days". Letter case of the input is ignored.
std::string unitWords(std::string_view unit);

}  // namespace qv::sql::sqlitedb
