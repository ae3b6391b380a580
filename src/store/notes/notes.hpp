// Notes and their versions, under one visibility rule for a viewer V:
//   - V sees a note it owns, or one with a share row for V's address or "*";
//   - V owns it when the owner address equals V's without regard to letter case;
//   - V may change title and body as owner or through such a share with edit right;
//   - V reads the history as owner or through any such share;
//   - only the owner labels, shares, files or deletes it.
// Share targets are lower-cased, and V's address is lower-cased before it is compared with them.
//
// Plain functions on the caller's pool and thread; the writes marked "transaction" run in one
// (any error undoes all of it). Errors of the store's own: "not authorized" (the caller lacks
// the right; callers look for that text) and "note not found" (UpdateNote). Everything else is
// the database's error unchanged: sql::kNoRows for a missing or invisible note where noted.
// Titles are cut to 512 characters and sessions to 64, on both engines.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "store/notes/note_records.hpp"
#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// The notes V sees: with a label of that slug when labelSlug is not empty (whoever owns the
// label), whose title or body matches LIKE %search% when search is not empty (the text is not
// escaped). Pinned first, then the newest change first. Version counts and whether an own note
// is shared come from grouped reads over the listed notes, and their failure fails the call;
// labels come from one further read, and when it fails the notes come without labels.
Result<std::vector<Note>> GetNotes(sql::Pool& db, std::string_view viewer, std::string_view labelSlug,
                                   std::string_view search);
// GetNotes restricted to the notes filed directly in folderID (above 0).
Result<std::vector<Note>> GetNotesInFolder(sql::Pool& db, std::string_view viewer, int64_t folderID,
                                           std::string_view labelSlug, std::string_view search);
// One note as V sees it; sql::kNoRows when it does not exist or V does not see it.
Result<Note> GetNote(sql::Pool& db, std::string_view viewer, int64_t id);

// Transaction: the note (an empty kind is "note", folderID 0 is none), its first version with an
// empty session, and links to those labelIDs that are the owner's (others skipped, repeats
// ignored). The folder is not checked. Returns the new id.
Result<int64_t> CreateNoteKind(sql::Pool& db, std::string_view owner, std::string_view title, std::string_view body,
                               std::string_view kind, int64_t folderID, const std::vector<int64_t>& labelIDs);
Result<int64_t> CreateNote(sql::Pool& db, std::string_view owner, std::string_view title, std::string_view body);

// Transaction. A change of title or body sets updated_at and records a version: a non-empty
// session equal to the newest version's refreshes that version, anything else adds one. An
// unchanged title and body write nothing. labelIDs (when given; empty removes all) replace the
// links only for the owner; an editor's are ignored. "note not found", "not authorized".
Status UpdateNote(sql::Pool& db, std::string_view viewer, int64_t id, std::string_view title, std::string_view body,
                  std::string_view session, const std::optional<std::vector<int64_t>>& labelIDs);
// Transaction: the version's title and body become the note's, updated_at moves (even when the
// text is the same) and a version with session "restore" is added. sql::kNoRows for a missing
// note or a version of another note; "not authorized" without the edit right.
Status RestoreNoteVersion(sql::Pool& db, std::string_view viewer, int64_t noteID, int64_t versionID);
// Deletes the caller's note (its versions, label links and shares go with it). A missing id is
// success; another account's note "not authorized".
Status DeleteNote(sql::Pool& db, std::string_view caller, int64_t id);
// Newest first. sql::kNoRows for a missing note; "not authorized" for a viewer without a share.
Result<std::vector<NoteVersion>> GetNoteVersions(sql::Pool& db, std::string_view viewer, int64_t noteID);

}  // namespace qv::store
