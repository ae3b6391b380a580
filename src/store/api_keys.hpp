// Personal API key rows (`api_keys`): the owner, a name, the key's SHA-256 and its first
// characters, never the key itself. The key's form, hashing and who may use a key are auth's
// (auth/api_keys.hpp).
//
// Plain statements on the caller's pool and thread, no state. Store errors come back unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

struct APIKey {
    int64_t ID = 0;
    std::string Email;
    std::string Name;
    std::string KeyPrefix;
    Time CreatedAt = zeroTime();
    Time LastUsedAt = zeroTime();  // zero time: never used
    bool IsRevoked = false;
};

// The new row's id.
Result<int64_t> InsertAPIKey(sql::Pool& db, std::string_view email, std::string_view name, std::string_view hash,
                             std::string_view prefix);
// The key with that hash, revoked or not; kind sql::kNoRows when there is none.
Result<APIKey> APIKeyByHash(sql::Pool& db, std::string_view hash);
// Stamps the key's last use with the store's clock.
Status StampAPIKeyUse(sql::Pool& db, int64_t id);
// The owner's keys not revoked, newest first.
Result<std::vector<APIKey>> ListActiveAPIKeys(sql::Pool& db, std::string_view email);
// Revokes the owner's active key with that id: true when a row changed.
Result<bool> RevokeActiveAPIKey(sql::Pool& db, std::string_view email, int64_t id);

}  // namespace qv::store
