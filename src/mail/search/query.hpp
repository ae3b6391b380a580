// The mail search language: a one-line query of free words and key:value operators, parsed
// into a ParsedQuery and turned into SQL fragments over the mail tables.
//
// Parse and BuildSQL never fail: unknown operator values and unreadable dates are ignored.
// BuildSQL writes only fixed SQL text; every piece of the user's query travels as a bound
// argument. Both are pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/dialect.hpp"
#include "sql/value.hpp"
#include "util/time.hpp"

namespace qv::mail::search {

struct ParsedQuery {
    std::string Fulltext;  // the free words joined by one space
    std::string From;
    std::string To;
    std::string Subject;
    std::string Label;  // lower-case slug; "all-mail" means no restriction
    bool IsUnread = false;
    bool IsRead = false;
    bool IsStarred = false;
    bool HasAttachment = false;
    std::optional<Time> After;   // message date at or after
    std::optional<Time> Before;  // message date at or before

    // Whether the query restricts anything at all; a query without a criterion finds nothing.
    bool HasFilters() const;
};

// The three pieces a caller splices into its own statement: `joins` after its
// "FROM messages m" (and its own joins), `where` after WHERE, `args` binding both in order.
// The fragments use only the aliases m, mf_label, mf_flags, ml_label and l_label.
struct SQLParts {
    std::string joins;
    std::string where;  // never empty: starts with the account condition
    std::vector<sql::Value> args;
    size_t joinArgCount = 0;  // the first values of args bind the joins, the rest the where
};

ParsedQuery Parse(std::string_view query);
// Text criteria match with letter case and accents set aside, in `dialect`'s form
// (sql/search_match.hpp).
SQLParts BuildSQL(const ParsedQuery& q, std::string_view email, sql::Dialect dialect = sql::Dialect::MySQL);

// The ids a substring index over the header text columns (the SQLite store's `messages_fts`,
// see sql/search_index.hpp) offers for the query's sender, recipient and subject criteria (free
// words also search the bodies, which it does not hold): one SELECT of `id` values, a MATCH of
// every stretch of three characters or more between the search-folded patterns' wildcards, each
// in its criterion's columns. It holds every message BuildSQL's conditions match, and maybe others, so
// a caller narrows with it and keeps those conditions. `select` is empty when no criterion has
// three characters in a row without a wildcard: the index cannot narrow such a pattern.
struct IndexCandidates {
    std::string select;
    std::vector<sql::Value> args;
};
IndexCandidates BuildIndexCandidates(const ParsedQuery& q);

}  // namespace qv::mail::search
