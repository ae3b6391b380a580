/*
 * Records sessions by jti and marks them revoked, singly or for a whole account; a revoked row
 * stays in the table so that later reads can find the mark. Each function runs one statement.
 */
#include "store/sessions.hpp"

#include <optional>

#include "sql/errors.hpp"
#include "sql/pool.hpp"

namespace qv::store {

Status InsertSession(sql::Pool& db, std::string_view jti, std::string_view email, std::string_view cls) {
    // Assigning class to itself makes a repeated jti succeed without changing the row, so
    // inserting it again cannot clear a revoked mark.
    auto r =
        db.exec("INSERT INTO auth_sessions (jti, email, class) VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE class = class",
                jti, email, cls);
    if (!r) return r.error();
    return Status::Ok();
}

Result<bool> ReadSessionRevoked(sql::Pool& db, std::string_view jti) {
    auto row = db.queryRow("SELECT revoked FROM auth_sessions WHERE jti = ?", jti);
    if (!row) {
        // Only a missing row reads as not revoked; other failures go to the caller, who must
        // decide what they mean.
        if (row.error().is(sql::kNoRows)) return false;
        return row.error();
    }
    std::optional<bool> revoked;
    if (Status st = row->scan(revoked); !st) return st.error();
    return revoked.value_or(false);
}

Status MarkSessionRevoked(sql::Pool& db, std::string_view jti) {
    auto r = db.exec("UPDATE auth_sessions SET revoked = 1 WHERE jti = ?", jti);
    if (!r) return r.error();
    return Status::Ok();
}

Status MarkAccountSessionsRevoked(sql::Pool& db, std::string_view email) {
    auto r = db.exec("UPDATE auth_sessions SET revoked = 1 WHERE email = ?", email);
    if (!r) return r.error();
    return Status::Ok();
}

Status DeleteExpiredPasskeyChallenges(sql::Pool& db) {
    // The cutoff uses the database's clock, not this process's.
    auto r = db.exec("DELETE FROM passkey_challenges WHERE created_at < (NOW() - INTERVAL 5 MINUTE)");
    if (!r) return r.error();
    return Status::Ok();
}

}  // namespace qv::store
