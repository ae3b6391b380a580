// Note shares: the owner's list of targets (lower-cased addresses, or "*" for every account),
// each read-only or with edit right, and the accounts a note can be shared with. Plain functions
// on the caller's pool; "not authorized" for a caller who does not own the note, the database's
// error otherwise (sql::kNoRows for a missing note).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/notes/note_records.hpp"
#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// By target.
Result<std::vector<NoteShare>> GetNoteShares(sql::Pool& db, std::string_view caller, int64_t noteID);
// Transaction: replaces the note's shares with the list. Targets are trimmed and lower-cased;
// empty ones and repeats are skipped (the first occurrence's right counts). Targets are not
// checked against the accounts.
Status SetNoteShares(sql::Pool& db, std::string_view caller, int64_t noteID, const std::vector<NoteShare>& shares);
// Every account's address but the viewer's, ascending.
Result<std::vector<std::string>> GetSharableNoteUsers(sql::Pool& db, std::string_view viewer);

}  // namespace qv::store
