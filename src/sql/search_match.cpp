/*
 * Builds LIKE conditions as SQL text with the values to bind, kept in step: one placeholder in the
 * text, one value in the arguments, in column order.
 */
#include "sql/search_match.hpp"

#include "sql/sqlite_functions.hpp"
#include "util/search_fold.hpp"

namespace qv::sql {

std::string searchMatch(Dialect d, std::string_view column) {
    if (d == Dialect::SQLite) return std::string(sqlitedb::kSearchLikeFunction) + "(" + std::string(column) + ", ?)";
    // Named here, not left to the column: a contact's columns compare accents for uniqueness.
    return std::string(column) + " LIKE ? COLLATE utf8mb4_uca1400_ai_ci";
}

Value searchPatternArg(Dialect d, std::string_view pattern) {
    // The SQL function folds only the column's text, so the pattern must arrive already folded.
    if (d == Dialect::SQLite) return Value(text::searchFold(pattern));
    return Value(pattern);
}

std::string searchAnyOf(Dialect d, std::initializer_list<std::string_view> columns, std::string_view pattern,
                        std::vector<Value>& args) {
    std::string out;
    for (std::string_view c : columns) {
        if (!out.empty()) out += " OR ";
        out += searchMatch(d, c);
        args.push_back(searchPatternArg(d, pattern));
    }
    // The parentheses keep the ORs together when a caller adds AND; one column has no OR to
    // protect.
    return columns.size() == 1 ? out : "(" + out + ")";
}

}  // namespace qv::sql
