// The one search condition of every search and autocomplete (mail, notes, contacts): a column
// matches a LIKE pattern with letter case and accents set aside, the same way on both engines.
// MariaDB compares under an accent- and case-insensitive collation; SQLite folds both sides
// (util/search_fold.hpp) through the registered qv_search_like. The pattern's own % and _ keep
// their LIKE meaning on both.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "sql/dialect.hpp"
#include "sql/value.hpp"

namespace qv::sql {

// The condition on `column` with one placeholder, for searchPatternArg's value.
std::string searchMatch(Dialect d, std::string_view column);
// The value that binds searchMatch's placeholder for `pattern` (with its wildcards).
Value searchPatternArg(Dialect d, std::string_view pattern);
// "(<match on the first column> OR …)" (no parentheses for one column), each matching `pattern`;
// appends one value per column to `args`.
std::string searchAnyOf(Dialect d, std::initializer_list<std::string_view> columns, std::string_view pattern,
                        std::vector<Value>& args);

}  // namespace qv::sql
