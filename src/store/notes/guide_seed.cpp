/*
 * Picks the account that owns the shared guide and pins the guide's note; the choice falls back
 * from administrators to all accounts.
 */
#include "store/notes/guide_seed.hpp"

#include "sql/pool.hpp"
#include "store/exec_status.hpp"

namespace qv::store {

Result<std::optional<std::string>> GuideNoteOwner(sql::Pool& db) {
    auto row = db.queryRow("SELECT email FROM users WHERE is_admin ORDER BY created_at, email LIMIT 1");
    // Only an empty result leads to the second query; any other error is kept and returned below.
    if (!row && row.error().is(sql::kNoRows))
        row = db.queryRow("SELECT email FROM users ORDER BY created_at, email LIMIT 1");
    auto [found, st] = detail::foundRow(row);
    if (!st) return st.error();
    if (!found) return std::optional<std::string>();
    auto email = row->text(0);
    if (!email) return email.error();
    return std::optional<std::string>(std::move(*email));
}

Status PinNote(sql::Pool& db, int64_t noteID) {
    return detail::execStatus(db.exec("UPDATE notes SET pinned = 1 WHERE id = ?", noteID));
}

}  // namespace qv::store
