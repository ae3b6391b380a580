// The store's own key/value records (`app_meta`): one-time markers and small settings of the
// whole installation. Plain functions on the caller's pool, one statement each.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// The key's value; none, without error, when the key is not stored.
Result<std::optional<std::string>> AppMetaValue(sql::Pool& db, std::string_view key);
// Adds the key; an existing key fails with the store's duplicate error.
Status InsertAppMeta(sql::Pool& db, std::string_view key, std::string_view value);

}  // namespace qv::store
