/*
 * Lists and replaces the share rows of a note and lists the accounts to choose from. Reading and
 * replacing shares both start with the same ownership check, so having edit right through a share
 * does not let a viewer see or change the list. Targets are normalised when written, which is what
 * lets other queries compare them directly with a viewer's normalised address.
 */
#include "store/notes/note_shares.hpp"

#include <set>

#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/notes/note_access.hpp"

namespace qv::store {

namespace {

// A template so that the same check runs on the pool for a read and inside the open transaction
// for a change.
template <class DB>
Status requireOwner(DB& db, int64_t noteID, std::string_view caller) {
    auto owner = detail::noteOwner(db, noteID);
    // A missing note leaves here with the lookup's own error, before the ownership comparison.
    if (!owner) return owner.error();
    if (!isOwnerAddress(*owner, caller)) return notAuthorized();
    return Status::Ok();
}

}  // namespace

Result<std::vector<NoteShare>> GetNoteShares(sql::Pool& db, std::string_view caller, int64_t noteID) {
    if (Status st = requireOwner(db, noteID, caller); !st) return st.error();
    auto rows = db.query(
        "SELECT note_id, shared_with, COALESCE(can_edit, FALSE), created_at FROM note_shares WHERE note_id = ? "
        "ORDER BY shared_with ASC",
        noteID);
    if (!rows) return rows.error();
    std::vector<NoteShare> out;
    Status st = rows->each([&](const sql::Rows& r) {
        NoteShare s;
        // Read as optional because the column may be NULL; such a share gets a default Time
        // instead of failing the list.
        std::optional<Time> created;
        if (Status rs = r.scan(s.NoteID, s.SharedWith, s.CanEdit, created); !rs) return rs;
        s.CreatedAt = created.value_or(Time{});
        out.push_back(std::move(s));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Status SetNoteShares(sql::Pool& db, std::string_view caller, int64_t noteID, const std::vector<NoteShare>& shares) {
    return sql::withTx(db, [&](sql::Tx& tx) -> Status {
        // Ownership is settled before the DELETE, so a refused caller leaves the existing shares
        // untouched.
        if (Status st = requireOwner(tx, noteID, caller); !st) return st;
        // All old rows go first, so an empty list unshares the note.
        auto cleared = tx.exec("DELETE FROM note_shares WHERE note_id = ?", noteID);
        if (!cleared) return cleared.error();
        std::set<std::string> written;
        for (const NoteShare& s : shares) {
            std::string target = shareTarget(s.SharedWith);
            // Repeats are found after normalising. With "*" read-only followed by "*" with edit
            // right, only the read-only row is written.
            if (target.empty() || !written.insert(target).second) continue;
            auto res = tx.exec("INSERT INTO note_shares (note_id, shared_with, can_edit) VALUES (?, ?, ?)", noteID,
                               target, s.CanEdit);
            if (!res) return res.error();
        }
        return Status::Ok();
    });
}

Result<std::vector<std::string>> GetSharableNoteUsers(sql::Pool& db, std::string_view viewer) {
    auto rows = db.query("SELECT email FROM users WHERE email <> ? ORDER BY email ASC", viewer);
    if (!rows) return rows.error();
    std::vector<std::string> out;
    // A row that fails to read ends the listing with its error, so callers never receive a partial
    // list.
    Status st = rows->each([&](const sql::Rows& r) {
        std::string email;
        if (Status s = r.scan(email); !s) return s;
        out.push_back(std::move(email));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

}  // namespace qv::store
