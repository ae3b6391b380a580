/*
 * Reads, adds and deletes an account's note labels. Both listing queries select the same six
 * columns in the same order and share one row reader, so a column added to one must be added to
 * the other and to the reader.
 */
#include "store/notes/note_labels.hpp"

#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/column_text.hpp"
#include "store/exec_status.hpp"
#include "store/notes/note_access.hpp"

namespace qv::store {

namespace {

// Takes the query's result unopened, so a failed query and a failed row come back to the caller
// the same way.
Result<std::vector<NoteLabel>> readLabels(Result<sql::Rows> rows) {
    if (!rows) return rows.error();
    std::vector<NoteLabel> out;
    Status st = rows->each([&](const sql::Rows& r) {
        NoteLabel l;
        if (Status s = r.scan(l.ID, l.Email, l.Name, l.Slug, l.Color, l.NoteCount); !s) return s;
        out.push_back(std::move(l));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

}  // namespace

Result<std::vector<NoteLabel>> GetNoteLabels(sql::Pool& db, std::string_view owner) {
    return readLabels(
        db.query("SELECT l.id, l.email, l.name, l.slug, COALESCE(l.color, '#6366f1'), "
                 "(SELECT COUNT(*) FROM note_label_map m WHERE m.label_id = l.id) "
                 "FROM note_labels l WHERE l.email = ? ORDER BY l.name, l.id",
                 owner));
}

Result<int64_t> CreateNoteLabel(sql::Pool& db, std::string_view owner, std::string_view name, std::string_view slug,
                                std::string_view color) {
    // Values are cut before the insert, so two long slugs that differ only after the limit count
    // as the same slug.
    auto res = db.exec("INSERT INTO note_labels (email, name, slug, color) VALUES (?, ?, ?, ?)", owner,
                       cutChars(name, detail::kNoteLabelChars), cutChars(slug, detail::kNoteLabelChars),
                       cutChars(color, detail::kNoteColorChars));
    if (!res) return res.error();
    return res->lastInsertId;
}

Status DeleteNoteLabel(sql::Pool& db, std::string_view owner, int64_t id) {
    return detail::execStatus(db.exec("DELETE FROM note_labels WHERE id = ? AND email = ?", id, owner));
}

Result<std::vector<NoteLabel>> noteLabelsForNote(sql::Pool& db, int64_t noteID) {
    // The constant 0 fills the count column that readLabels expects.
    return readLabels(db.query(
        "SELECT l.id, l.email, l.name, l.slug, COALESCE(l.color, '#6366f1'), 0 "
        "FROM note_label_map m JOIN note_labels l ON l.id = m.label_id WHERE m.note_id = ? ORDER BY l.name, l.id",
        noteID));
}

}  // namespace qv::store
