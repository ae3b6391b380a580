// Filter rule store (`filters`): name, active flag, conditions and actions as JSON documents,
// sort order. The store neither parses nor checks the documents: they are kept byte for byte
// and come back exactly as given. Changes match the rule id and the account together, so
// another account's id changes nothing (and is no error).
//
// Plain functions on the caller's pool and thread, single statements. Store errors come back
// unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

struct Filter {
    int64_t ID = 0;
    std::string Email;
    std::string Name;
    bool IsActive = true;
    std::string Conditions;  // raw JSON bytes as stored
    std::string Actions;     // raw JSON bytes as stored
    int SortOrder = 0;
};

// The widest rule name the column holds, in characters (callers refuse longer ones).
inline constexpr size_t kFilterNameChars = 255;

// Every rule of the account, inactive ones included, by sort order and then id.
Result<std::vector<Filter>> GetFilters(sql::Pool& db, std::string_view email);
Result<int64_t> CreateFilter(sql::Pool& db, std::string_view email, std::string_view name, bool isActive,
                             std::string_view conditions, std::string_view actions, int sortOrder);
// Changes of one filter of the account; an id that is none of its filters: "filter not found"
// (kind NotFound), nothing changed.
Status UpdateFilterForUser(sql::Pool& db, std::string_view email, int64_t id, std::string_view name, bool isActive,
                           std::string_view conditions, std::string_view actions, int sortOrder);
Status UpdateFilterActiveForUser(sql::Pool& db, std::string_view email, int64_t id, bool isActive);
Status DeleteFilterForUser(sql::Pool& db, std::string_view email, int64_t id);

}  // namespace qv::store
