/*
 * Creates, looks up, lists and revokes personal API keys on top of the store's rows. A new key is
 * drawn at random, and the row receives its hash and a short prefix, so the full text leaves only
 * in the creation result. A lookup hashes the presented text and searches by that hash, so both
 * paths must keep using the same hash function.
 */
#include "auth/api_keys.hpp"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "sql/errors.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"

namespace qv::auth {

nlohmann::ordered_json toJSON(const APIKey& k) {
    nlohmann::ordered_json j;
    j["id"] = k.ID;
    j["email"] = k.Email;
    j["name"] = k.Name;
    j["key_prefix"] = k.KeyPrefix;
    j["created_at"] = formatRFC3339Nano(k.CreatedAt);
    j["last_used_at"] = formatRFC3339Nano(k.LastUsedAt);
    j["is_revoked"] = k.IsRevoked;
    return j;
}

std::string hashAPIKey(std::string_view key) { return crypto::sha256Hex(key); }

GeneratedKey generateAPIKey() {
    GeneratedKey g;
    g.key = std::string(kAPIKeyPrefix) + crypto::randomHex(32);
    g.hash = hashAPIKey(g.key);
    // 12 characters are the 4 fixed ones plus the first 8 random digits.
    g.prefix = g.key.substr(0, kAPIKeyShownPrefix);
    return g;
}

Result<CreatedKey> CreateAPIKey(sql::Pool& db, std::string_view email, std::string_view name) {
    GeneratedKey g = generateAPIKey();
    auto id = store::InsertAPIKey(db, email, name, g.hash, g.prefix);
    // On a failed insert the generated key is dropped, so a caller never receives a key without a
    // row.
    if (!id) return id.error();
    CreatedKey out;
    out.record.ID = *id;
    out.record.Email = std::string(email);
    out.record.Name = std::string(name);
    out.record.KeyPrefix = g.prefix;
    // Taken from this process's clock after the insert, not read back from the row.
    out.record.CreatedAt = fromSystem(std::chrono::system_clock::now());
    out.key = std::move(g.key);
    return out;
}

Result<APIKey> ResolveAPIKey(sql::Pool& db, std::string_view key) {
    auto k = store::APIKeyByHash(db, hashAPIKey(key));
    if (!k) return k.error();
    // A revoked key reads exactly like one that never existed.
    if (k->IsRevoked) return Error("sql: no rows in result set", sql::kNoRows);
    (void)store::StampAPIKeyUse(db, k->ID);
    return k;
}

Result<std::vector<APIKey>> ListAPIKeys(sql::Pool& db, std::string_view email) {
    return store::ListActiveAPIKeys(db, email);
}

Result<bool> RevokeAPIKey(sql::Pool& db, std::string_view email, int64_t id) {
    return store::RevokeActiveAPIKey(db, email, id);
}

}  // namespace qv::auth
