// The notes store's own helpers (not part of the module's interface): the owner and edit-right
// lookups every note operation shares, and the column widths both engines keep.
//
// Share targets are stored lower-cased, so the viewer's address is lower-cased before every
// comparison with them: SQLite compares bytes, MariaDB by its collation, and both must agree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sql/row.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace qv::store::detail {

// MariaDB's column widths in characters; both engines cut to them, so a value saves the same
// on either store instead of failing on one.
inline constexpr size_t kNoteTitleChars = 512;
inline constexpr size_t kNoteSessionChars = 64;
inline constexpr size_t kNoteLabelChars = 128;
inline constexpr size_t kNoteColorChars = 16;

// At most n characters (code points) of s, never splitting one; invalid bytes count as one each.
inline std::string cutChars(std::string_view s, size_t n) {
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        const size_t len = text::utf8SequenceLength(s, i);
        i += len ? len : 1;
        ++count;
    }
    return std::string(s.substr(0, i));
}

// The form of an address that share targets are compared with.
inline std::string shareTarget(std::string_view address) { return text::toLower(text::trimSpace(address)); }

// Whether the viewer owns a note stored for `owner` (letter case ignored).
inline bool isOwnerAddress(std::string_view owner, std::string_view viewer) {
    // Lists ask this per row: ASCII addresses compare without building lower-cased copies.
    auto ascii = [](std::string_view s) {
        for (char c : s)
            if (static_cast<unsigned char>(c) >= 0x80) return false;
        return true;
    };
    if (ascii(owner) && ascii(viewer)) return text::equalFoldASCII(owner, viewer);
    return text::toLower(owner) == text::toLower(viewer);
}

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

inline Error notAuthorized() { return Error("not authorized", ErrorKind::Forbidden); }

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
