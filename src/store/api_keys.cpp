/*
 * Runs one statement per call on `api_keys` and builds APIKey values from rows through a shared
 * column list and scanner. A key enters as a hash with its prefix, is found again by that hash,
 * and has its use stamped by the id that the lookup gave. Revoking sets a flag and keeps the row,
 * so a caller of the hash lookup has to test IsRevoked itself.
 */
#include "store/api_keys.hpp"

#include <optional>
#include <utility>

#include "sql/pool.hpp"

namespace qv::store {

namespace {

// keyScan reads these by position, so change both together. key_hash is left out: no APIKey
// carries it.
constexpr std::string_view kKeyColumns =
    "SELECT id, email, name, key_prefix, created_at, last_used_at, is_revoked FROM api_keys";

// The last three columns pass through optionals, so a NULL becomes the zero time or false instead
// of reaching the plain fields.
Result<APIKey> keyScan(const sql::ColumnReader& r) {
    APIKey k;
    std::optional<Time> created, lastUsed;
    std::optional<bool> revoked;
    if (Status st = r.scan(k.ID, k.Email, k.Name, k.KeyPrefix, created, lastUsed, revoked); !st) return st.error();
    k.CreatedAt = created.value_or(zeroTime());
    k.LastUsedAt = lastUsed.value_or(zeroTime());
    k.IsRevoked = revoked.value_or(false);
    return k;
}

}  // namespace

Result<int64_t> InsertAPIKey(sql::Pool& db, std::string_view email, std::string_view name, std::string_view hash,
                             std::string_view prefix) {
    auto r = db.exec("INSERT INTO api_keys (email, name, key_hash, key_prefix) VALUES (?, ?, ?, ?)", email, name, hash,
                     prefix);
    if (!r) return r.error();
    return r->lastInsertId;
}

Result<APIKey> APIKeyByHash(sql::Pool& db, std::string_view hash) {
    auto row = db.queryRow(std::string(kKeyColumns) + " WHERE key_hash = ? LIMIT 1", hash);
    if (!row) return row.error();
    return keyScan(*row);
}

// An id that matches no row is still Ok, as the affected count is not looked at.
Status StampAPIKeyUse(sql::Pool& db, int64_t id) {
    auto r = db.exec("UPDATE api_keys SET last_used_at = NOW() WHERE id = ?", id);
    if (!r) return r.error();
    return Status::Ok();
}

Result<std::vector<APIKey>> ListActiveAPIKeys(sql::Pool& db, std::string_view email) {
    // The id breaks ties between keys with the same creation time.
    auto rows = db.query(
        std::string(kKeyColumns) + " WHERE email = ? AND is_revoked = 0 ORDER BY created_at DESC, id DESC", email);
    if (!rows) return rows.error();
    std::vector<APIKey> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        auto k = keyScan(r);
        if (!k) return k.error();
        out.push_back(std::move(*k));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Result<bool> RevokeActiveAPIKey(sql::Pool& db, std::string_view email, int64_t id) {
    // The owner stands in the condition, so another account's key id changes nothing and answers
    // false, as does a second revocation.
    auto r = db.exec("UPDATE api_keys SET is_revoked = 1 WHERE id = ? AND email = ? AND is_revoked = 0", id, email);
    if (!r) return r.error();
    return r->rowsAffected > 0;
}

}  // namespace qv::store
