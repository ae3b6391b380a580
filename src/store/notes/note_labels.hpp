// Note labels: each account's own, by unique slug. Names and slugs are cut to 128 characters
// and colours to 16, on both engines. Plain functions on the caller's pool; database errors come
// back unchanged (a repeated slug of one owner is the unique-key error: "UNIQUE constraint
// failed" on SQLite, "Duplicate entry" on MariaDB).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/notes/note_records.hpp"
#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// The owner's labels by name, each with the number of notes linked to it.
Result<std::vector<NoteLabel>> GetNoteLabels(sql::Pool& db, std::string_view owner);
Result<int64_t> CreateNoteLabel(sql::Pool& db, std::string_view owner, std::string_view name, std::string_view slug,
                                std::string_view color);
// Deletes the owner's label (its links go with it); another account's or a missing one is no error.
Status DeleteNoteLabel(sql::Pool& db, std::string_view owner, int64_t id);
// The labels linked to a note, by name, NoteCount 0.
Result<std::vector<NoteLabel>> noteLabelsForNote(sql::Pool& db, int64_t noteID);

}  // namespace qv::store
