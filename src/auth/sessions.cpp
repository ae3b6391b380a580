/*
 * Guards the store's session statements: empty keys are answered without touching the database,
 * and store failures go back to the caller as errors.
 */
#include "auth/sessions.hpp"

#include "store/sessions.hpp"
#include "util/log.hpp"

namespace qv::auth {

Status RecordSession(sql::Pool& db, std::string_view jti, std::string_view email, std::string_view cls) {
    if (jti.empty() || email.empty()) return Status::Ok();
    if (Status st = store::InsertSession(db, jti, email, cls); !st) {
        log::printf("[sessions] record for {}: {}", email, st.error().message);
        return st;
    }
    return Status::Ok();
}

Result<bool> SessionRevoked(sql::Pool& db, std::string_view jti) {
    if (jti.empty()) return false;
    auto revoked = store::ReadSessionRevoked(db, jti);
    // The failure stays an error and is never folded into false, which would read as a session
    // still in force.
    if (!revoked) return revoked.error().wrap("sessions: revoked check");
    return *revoked;
}

Status RevokeSession(sql::Pool& db, std::string_view jti) {
    if (jti.empty()) return Status::Ok();
    if (Status st = store::MarkSessionRevoked(db, jti); !st) {
        // Logs only the store's message, without the jti.
        log::printf("[sessions] revoke: {}", st.error().message);
        return st;
    }
    return Status::Ok();
}

// The address goes to the store exactly as given; signIn passes the form the account was created
// with.
Status RevokeAllSessions(sql::Pool& db, std::string_view email) {
    if (email.empty()) return Status::Ok();
    if (Status st = store::MarkAccountSessionsRevoked(db, email); !st) {
        log::printf("[sessions] revoke-all for {}: {}", email, st.error().message);
        return st;
    }
    return Status::Ok();
}

Status CleanExpiredChallenges(sql::Pool& db) { return store::DeleteExpiredPasskeyChallenges(db); }

}  // namespace qv::auth
