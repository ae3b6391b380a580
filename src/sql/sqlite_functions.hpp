// MySQL functions that SQLite lacks, registered on every connection of the SQLite store:
// least, power, timestampdiff (SECOND only), concat, and lower with MariaDB's reach (every
// letter, not only ASCII), the search match qv_search_like; and MariaDB's exact collation by its name, utf8mb4_bin. All
// deterministic and stateless, so they may run on several connections at once. A function
// error fails only its statement.
#pragma once

#include <optional>

#include "util/result.hpp"

struct sqlite3;
struct sqlite3_value;

namespace qv::sql::sqlitedb {

// The condition by which searches ignore letter case and accents on SQLite, as MariaDB's
// accent-insensitive collations do there: "qv_search_like(column, ?)" with the LIKE pattern
// folded by text::searchFold (util/search_fold.hpp).
inline constexpr const char* kSearchLikeFunction = "qv_search_like";

// The collation that compares texts exactly on both engines ("... COLLATE utf8mb4_bin").
inline constexpr const char* kExactCollation = "utf8mb4_bin";

// Registers least, power, timestampdiff, concat, lower, then the exact collation on `db`. Stops
// at the first failure: "register least: <library error>" and so on.
Status registerMySQLCompatFunctions(sqlite3* db);

// The numeric view of an SQL value: integers and floats as they are, a text by the number at its
// start ("12abc" is 12); NULL, byte strings and texts that do not start with a number are none.
std::optional<double> compareVal(sqlite3_value* v);

}  // namespace qv::sql::sqlitedb
