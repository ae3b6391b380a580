/*
 * Keeps the push_devices table through plain SQL, wording the upsert separately for SQLite and
 * MariaDB. Writes pass their database result to a detail helper that turns it into a Status, and
 * for some of them zero affected rows become ErrPushDeviceNotFound. Both scope readers go through
 * scopeFrom, so a missing row and a NULL scope read alike. Where an address is given with a token,
 * it sits in the WHERE clause, so the statement itself does the ownership check.
 */
#include "store/push/devices.hpp"

#include <chrono>
#include <optional>

#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/exec_status.hpp"
#include "util/time.hpp"

namespace qv::store {

namespace {

// SQLite keeps whole seconds in its UTC text; MariaDB keeps milliseconds.
Time seenNow(const sql::Pool& db) {
    const Time now = fromSystem(std::chrono::system_clock::now());
    // A clock reading of 10:15:30.987654 is bound as 10:15:30 here and as 10:15:30.987 below.
    if (db.dialect() == sql::Dialect::SQLite) return truncateToSeconds(now);
    return std::chrono::floor<std::chrono::milliseconds>(now);
}

// Folds a missing row and a NULL column into one empty string, so callers cannot tell an unknown
// token from a device without a scope of its own. A failed query or scan still comes back as an
// error.
Result<std::string> scopeFrom(const Result<sql::Row>& row) {
    auto [found, st] = detail::foundRow(row);
    if (!st) return st.error();
    if (!found) return std::string();
    std::optional<std::string> scope;
    if (Status s = row->scan(scope); !s) return s.error();
    return scope.value_or("");
}

}  // namespace

Status UpsertPushDevice(sql::Pool& db, std::string_view email, std::string_view platform, std::string_view deviceToken,
                        std::string_view deviceName) {
    // Both texts take the same five placeholders in the same order, so one exec call serves either
    // engine. A conflict on device_token turns the insert into an update; columns left out of the
    // update list keep their values, which is how a re-registered device retains its chat scope.
    const char* sql =
        db.dialect() == sql::Dialect::SQLite
            ? "INSERT INTO push_devices (email, platform, device_token, device_name, last_seen_at) VALUES (?, ?, ?, ?, ?) "
              "ON CONFLICT(device_token) DO UPDATE SET email = excluded.email, platform = excluded.platform, "
              "device_name = excluded.device_name, last_seen_at = excluded.last_seen_at"
            : "INSERT INTO push_devices (email, platform, device_token, device_name, last_seen_at) VALUES (?, ?, ?, ?, ?) "
              "ON DUPLICATE KEY UPDATE email = VALUES(email), platform = VALUES(platform), "
              "device_name = VALUES(device_name), last_seen_at = VALUES(last_seen_at)";
    return detail::execStatus(db.exec(sql, email, platform, deviceToken, deviceName, seenNow(db)));
}

Status DeletePushDevice(sql::Pool& db, std::string_view deviceToken) {
    return detail::execStatus(db.exec("DELETE FROM push_devices WHERE device_token = ?", deviceToken));
}

Error ErrPushDeviceNotFound() { return Error("device not found", ErrorKind::NotFound); }

Status DeletePushDeviceOf(sql::Pool& db, std::string_view email, std::string_view deviceToken) {
    // An unknown token and a token owned by another account both match no row and give the same
    // error.
    return detail::removedOr(
        db.exec("DELETE FROM push_devices WHERE device_token = ? AND email = ?", deviceToken, email),
        ErrPushDeviceNotFound());
}

Status SetPushDeviceChatScope(sql::Pool& db, std::string_view email, std::string_view deviceToken,
                              std::string_view scope) {
    // "dm" is bound as it is; "all" becomes an empty string here, which NULLIF in the statement
    // stores as NULL.
    const std::string normal = scope == "dm" ? "dm" : "";
    auto res = db.exec("UPDATE push_devices SET chat_notify_scope = NULLIF(?, '') WHERE device_token = ? AND email = ?",
                       normal, deviceToken, email);
    // MariaDB by default does not count a row whose value stays the same, so storing "dm" twice
    // can report zero changes. The SELECT tells that case from a device the account does not have.
    return detail::changedOr(
        res,
        [&] {
            return db.queryRow("SELECT 1 FROM push_devices WHERE device_token = ? AND email = ?", deviceToken, email);
        },
        ErrPushDeviceNotFound());
}

Result<std::string> PushDeviceChatScope(sql::Pool& db, std::string_view deviceToken) {
    return scopeFrom(db.queryRow("SELECT chat_notify_scope FROM push_devices WHERE device_token = ?", deviceToken));
}

Result<std::string> PushDeviceChatScopeOf(sql::Pool& db, std::string_view email, std::string_view deviceToken) {
    return scopeFrom(db.queryRow("SELECT chat_notify_scope FROM push_devices WHERE device_token = ? AND email = ?",
                                 deviceToken, email));
}

// Ordering by id keeps a token's place when it registers again, since the upsert leaves the id
// alone. An account without devices gets an empty list, not an error.
Result<std::vector<std::string>> PushTokensOf(sql::Pool& db, std::string_view email, std::string_view platform) {
    auto rows =
        db.query("SELECT device_token FROM push_devices WHERE email = ? AND platform = ? ORDER BY id", email, platform);
    if (!rows) return rows.error();
    std::vector<std::string> out;
    Status st = rows->each([&](const sql::Rows& r) {
        std::string token;
        if (Status s = r.scan(token); !s) return s;
        out.push_back(std::move(token));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Result<std::vector<std::string>> AndroidPushTokensFor(sql::Pool& db, std::string_view email) {
    // UpsertPushDevice stores the platform text as given, so this spelling has to agree with the
    // one used at registration.
    return PushTokensOf(db, email, "android");
}

}  // namespace qv::store
