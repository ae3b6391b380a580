// Session rows (auth_sessions): one per minted token, keyed by its jti, so that a login can be
// revoked one by one (sign-out) or all at once for an account (a changed mail password).
//
// Plain statements on the caller's pool; no state, safe from any thread. Store failures are
// logged here ("[sessions] ...") and returned, so the guards can fail closed and sign-in can
// refuse to hand out a token that has no row.
#pragma once

#include <string_view>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::auth {

inline constexpr std::string_view kClassWeb = "web";
inline constexpr std::string_view kClassApp = "app";

// Inserts (jti, email, class); an existing row for the jti is left exactly as it is. Empty
// jti or email writes nothing and succeeds.
Status RecordSession(sql::Pool& db, std::string_view jti, std::string_view email, std::string_view cls);
// True only for an existing row marked revoked; an empty jti or no row is false. A store
// failure is returned as an error (callers refuse the request).
Result<bool> SessionRevoked(sql::Pool& db, std::string_view jti);
// Marks one row revoked; empty jti or no row changes nothing.
Status RevokeSession(sql::Pool& db, std::string_view jti);
// Marks every row of the account revoked.
Status RevokeAllSessions(sql::Pool& db, std::string_view email);
// Deletes passkey challenges older than five minutes.
Status CleanExpiredChallenges(sql::Pool& db);

}  // namespace qv::auth
