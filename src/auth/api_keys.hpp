// Personal API keys for scripts and chat bots: "qvl_" + 64 lower-case hex digits. Only the
// SHA-256 of the key and its first 12 characters are stored; the key itself is shown once.
//
// The rows are the store's (store/api_keys.hpp); no state here, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/api_keys.hpp"
#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::auth {

inline constexpr std::string_view kAPIKeyPrefix = "qvl_";
inline constexpr size_t kAPIKeyShownPrefix = 12;

using APIKey = store::APIKey;

// id, email, name, key_prefix, created_at, last_used_at, is_revoked (RFC 3339 times).
nlohmann::ordered_json toJSON(const APIKey& k);

struct GeneratedKey {
    std::string key, hash, prefix;
};
GeneratedKey generateAPIKey();
// Hex SHA-256 of the key text exactly as given.
std::string hashAPIKey(std::string_view key);

struct CreatedKey {
    APIKey record;
    std::string key;  // the only copy of the full key
};
// The widest key name the column holds, in characters (callers refuse longer ones).
inline constexpr size_t kAPIKeyNameChars = 255;
Result<CreatedKey> CreateAPIKey(sql::Pool& db, std::string_view email, std::string_view name);

// The active key with this text, stamping its last use (best effort). The record carries the
// previous use. A missing or revoked key fails with kind sql::kNoRows; other errors are the
// store's.
Result<APIKey> ResolveAPIKey(sql::Pool& db, std::string_view key);

// Active keys of the owner, newest first.
Result<std::vector<APIKey>> ListAPIKeys(sql::Pool& db, std::string_view email);

// Revokes the owner's active key with that id: true when it did, false when the owner has no
// active key of that id (another owner's id changes nothing).
Result<bool> RevokeAPIKey(sql::Pool& db, std::string_view email, int64_t id);

}  // namespace qv::auth
