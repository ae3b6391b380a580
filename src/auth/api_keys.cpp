#include "auth/api_keys.hpp"

#include <nlohmann/json.hpp>

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "util/crypto.hpp"

namespace qv::auth {

namespace {

constexpr std::string_view kKeySQLiteTable =
    "CREATE TABLE IF NOT EXISTS api_keys ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "email TEXT NOT NULL, "
    "name TEXT NOT NULL DEFAULT 'Default', "
    "key_hash TEXT NOT NULL, "
    "key_prefix TEXT NOT NULL, "
    "created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')), "
    "last_used_at DATETIME DEFAULT NULL, "
    "is_revoked INTEGER NOT NULL DEFAULT 0)";
constexpr std::string_view kKeySQLiteHashIndex = "CREATE INDEX IF NOT EXISTS idx_api_keys_hash ON api_keys(key_hash)";
constexpr std::string_view kKeySQLiteEmailIndex = "CREATE INDEX IF NOT EXISTS idx_api_keys_email ON api_keys(email)";
constexpr std::string_view kKeyMySQLTable =
    "CREATE TABLE IF NOT EXISTS api_keys ("
    "id BIGINT AUTO_INCREMENT PRIMARY KEY, "
    "email VARCHAR(255) NOT NULL, "
    "name VARCHAR(255) NOT NULL DEFAULT 'Default', "
    "key_hash CHAR(64) NOT NULL, "
    "key_prefix VARCHAR(12) NOT NULL, "
    "created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "last_used_at DATETIME NULL DEFAULT NULL, "
    "is_revoked TINYINT(1) NOT NULL DEFAULT 0, "
    "INDEX idx_api_keys_hash (key_hash), "
    "INDEX idx_api_keys_email (email)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

constexpr std::string_view kKeyColumns =
    "SELECT id, email, name, key_prefix, created_at, last_used_at, is_revoked FROM api_keys";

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
    g.prefix = g.key.substr(0, kAPIKeyShownPrefix);
    return g;
}

Status EnsureAPIKeysTable(sql::Pool& db) {
    if (db.dialect() == "sqlite") {
        for (auto stmt : {kKeySQLiteTable, kKeySQLiteHashIndex, kKeySQLiteEmailIndex})
            if (auto r = db.exec(stmt); !r) return r.error();
        return Status::Ok();
    }
    if (auto r = db.exec(kKeyMySQLTable); !r) return r.error();
    return Status::Ok();
}

Result<CreatedKey> CreateAPIKey(sql::Pool& db, std::string_view email, std::string_view name) {
    if (Status st = EnsureAPIKeysTable(db); !st) return st.error();
    GeneratedKey g = generateAPIKey();
    auto r = db.exec("INSERT INTO api_keys (email, name, key_hash, key_prefix) VALUES (?, ?, ?, ?)", email, name,
                     g.hash, g.prefix);
    if (!r) return r.error();
    CreatedKey out;
    out.record.ID = r->lastInsertId;
    out.record.Email = std::string(email);
    out.record.Name = std::string(name);
    out.record.KeyPrefix = g.prefix;
    out.record.CreatedAt = fromSystem(std::chrono::system_clock::now());
    out.key = std::move(g.key);
    return out;
}

Result<APIKey> ResolveAPIKey(sql::Pool& db, std::string_view key) {
    auto row = db.queryRow(std::string(kKeyColumns) + " WHERE key_hash = ? LIMIT 1", hashAPIKey(key));
    if (!row) return row.error();
    auto k = keyScan(*row);
    if (!k) return k.error();
    // A revoked key reads exactly like one that never existed.
    if (k->IsRevoked) return Error("sql: no rows in result set", sql::kNoRows);
    (void)db.exec("UPDATE api_keys SET last_used_at = NOW() WHERE id = ?", k->ID);
    return k;
}

Result<std::vector<APIKey>> ListAPIKeys(sql::Pool& db, std::string_view email) {
    if (Status st = EnsureAPIKeysTable(db); !st) return st.error();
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

Result<bool> RevokeAPIKey(sql::Pool& db, std::string_view email, int64_t id) {
    auto r = db.exec("UPDATE api_keys SET is_revoked = 1 WHERE id = ? AND email = ? AND is_revoked = 0", id, email);
    if (!r) return r.error();
    return r->rowsAffected > 0;
}

}  // namespace qv::auth
