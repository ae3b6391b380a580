// Session rows (`auth_sessions`: jti, email, class, revoked) and the passkey challenges' clean-up.
// The rules (what an empty jti means, what is logged) are auth's (auth/sessions.hpp).
//
// Plain statements on the caller's pool and thread, no state. Store errors come back unchanged.
#pragma once

#include <string_view>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// Inserts (jti, email, class); an existing row for the jti is left exactly as it is.
Status InsertSession(sql::Pool& db, std::string_view jti, std::string_view email, std::string_view cls);
// The row's revoked mark; false when the jti has no row.
Result<bool> ReadSessionRevoked(sql::Pool& db, std::string_view jti);
// Marks the jti's row revoked (no row: nothing changes).
Status MarkSessionRevoked(sql::Pool& db, std::string_view jti);
// Marks every row of the account revoked.
Status MarkAccountSessionsRevoked(sql::Pool& db, std::string_view email);
// Deletes passkey challenges created more than five minutes ago.
Status DeleteExpiredPasskeyChallenges(sql::Pool& db);

}  // namespace qv::store
