// Saved searches: named query texts per account, kept exactly as the user saved them.
//
// Plain functions on the caller's pool and thread. Store errors come back unchanged.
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

struct SavedSearch {
    int64_t ID = 0;
    std::string Email;
    std::string Name;
    std::string Query;
};

// In creation order.
Result<std::vector<SavedSearch>> GetSavedSearches(sql::Pool& db, std::string_view email);
// The widest name and query the columns hold, in characters (callers refuse longer ones).
inline constexpr size_t kSavedSearchNameChars = 255;
inline constexpr size_t kSavedSearchQueryChars = 1024;

// Takes the texts as given (the web layer insists on a non-empty name and query); the new id.
Result<int64_t> CreateSavedSearch(sql::Pool& db, std::string_view email, std::string_view name, std::string_view query);
// An id that is not there, or is another account's, changes nothing and is no error.
Status DeleteSavedSearch(sql::Pool& db, std::string_view email, int64_t id);

}  // namespace qv::store
