#include "auth/sessions.hpp"

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "util/log.hpp"

namespace qv::auth {

Status RecordSession(sql::Pool& db, std::string_view jti, std::string_view email, std::string_view cls) {
    if (jti.empty() || email.empty()) return Status::Ok();
    auto r =
        db.exec("INSERT INTO auth_sessions (jti, email, class) VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE class = class",
                jti, email, cls);
    if (!r) {
        log::printf("[sessions] record for {}: {}", email, r.error().message);
        return r.error();
    }
    return Status::Ok();
}

Result<bool> SessionRevoked(sql::Pool& db, std::string_view jti) {
    if (jti.empty()) return false;
    auto row = db.queryRow("SELECT revoked FROM auth_sessions WHERE jti = ?", jti);
    if (!row) {
        if (row.error().is(sql::kNoRows)) return false;
        return row.error().wrap("sessions: revoked check");
    }
    std::optional<bool> revoked;
    if (Status st = row->scan(revoked); !st) return st.error().wrap("sessions: revoked check");
    return revoked.value_or(false);
}

Status RevokeSession(sql::Pool& db, std::string_view jti) {
    if (jti.empty()) return Status::Ok();
    auto r = db.exec("UPDATE auth_sessions SET revoked = 1 WHERE jti = ?", jti);
    if (!r) {
        log::printf("[sessions] revoke: {}", r.error().message);
        return r.error();
    }
    return Status::Ok();
}

Status RevokeAllSessions(sql::Pool& db, std::string_view email) {
    if (email.empty()) return Status::Ok();
    auto r = db.exec("UPDATE auth_sessions SET revoked = 1 WHERE email = ?", email);
    if (!r) {
        log::printf("[sessions] revoke-all for {}: {}", email, r.error().message);
        return r.error();
    }
    return Status::Ok();
}

Status CleanExpiredChallenges(sql::Pool& db) {
    auto r = db.exec("DELETE FROM passkey_challenges WHERE created_at < (NOW() - INTERVAL 5 MINUTE)");
    if (!r) return r.error();
    return Status::Ok();
}

}  // namespace qv::auth
