// The notes store's own helpers (not part of the module's interface): the owner and edit-right
// lookups every note operation shares, and the column widths both engines keep. The share-target
// and owner comparisons are the shared ones of store/sharing.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sql/row.hpp"
#include "store/sharing.hpp"
#include "util/result.hpp"

namespace qv::store::detail {

// MariaDB's column widths in characters; both engines cut to them, so a value saves the same
// on either store instead of failing on one.
inline constexpr size_t kNoteTitleChars = 512;
inline constexpr size_t kNoteSessionChars = 64;
inline constexpr size_t kNoteLabelChars = 128;
inline constexpr size_t kNoteColorChars = 16;

// The note's owner; the database's no-row error when there is no such note.
template <class DB>
Result<std::string> noteOwner(DB& db, int64_t noteID) {
    auto row = db.queryRow("SELECT email FROM notes WHERE id = ?", noteID);
    if (!row) return row.error();
    return row->text(0);
}

// The number of the note's share rows for the viewer or "*" (with edit right when editOnly).
template <class DB>
Result<int64_t> viewerShareCount(DB& db, int64_t noteID, std::string_view viewer, bool editOnly) {
    const std::string target = shareTarget(viewer);
    auto row = db.queryRow(editOnly ? "SELECT COUNT(*) FROM note_shares WHERE note_id = ? AND "
                                      "(shared_with = ? OR shared_with = '*') AND can_edit <> 0"
                                    : "SELECT COUNT(*) FROM note_shares WHERE note_id = ? AND "
                                      "(shared_with = ? OR shared_with = '*')",
                           noteID, target);
    if (!row) return row.error();
    return row->int64(0);
}

// The owner may change title and body, and so may a holder of an edit share for the viewer or
// "*". "not authorized" otherwise; the no-row error for a missing note.
template <class DB>
Status requireEditRight(DB& db, int64_t noteID, std::string_view viewer) {
    auto owner = noteOwner(db, noteID);
    if (!owner) return owner.error();
    if (isOwnerAddress(*owner, viewer)) return Status::Ok();
    auto n = viewerShareCount(db, noteID, viewer, true);
    if (!n) return n.error();
    if (*n == 0) return notAuthorized();
    return Status::Ok();
}

}  // namespace qv::store::detail
