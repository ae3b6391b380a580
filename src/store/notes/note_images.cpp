#include "store/notes/note_images.hpp"

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "util/crypto.hpp"

namespace qv::store {

std::string noteImageHash(std::string_view bytes) { return crypto::sha256Hex(bytes); }

Result<StoredNoteImage> CreateNoteImage(sql::Pool& db, std::string_view owner, std::string_view filename,
                                        std::string_view contentType, std::string_view bytes) {
    StoredNoteImage out;
    out.Hash = noteImageHash(bytes);
    auto existing = db.queryRow("SELECT id FROM note_images WHERE email = ? AND content_hash = ? ORDER BY id LIMIT 1",
                                owner, out.Hash);
    if (existing) {
        auto id = existing->int64(0);
        if (!id) return id.error();
        out.ID = *id;
        return out;
    }
    if (!existing.error().is(sql::kNoRows)) return existing.error();
    auto res = db.exec(
        "INSERT INTO note_images (email, filename, content_type, size, content, content_hash) VALUES (?, ?, ?, ?, ?, ?)",
        owner, filename, contentType, static_cast<int64_t>(bytes.size()), sql::Bytes{std::string(bytes)}, out.Hash);
    if (!res) return res.error();
    out.ID = res->lastInsertId;
    return out;
}

Result<NoteImage> GetNoteImage(sql::Pool& db, std::string_view owner, int64_t id) {
    auto row = db.queryRow(
        "SELECT id, COALESCE(filename, ''), COALESCE(content_type, ''), content FROM note_images WHERE id = ? AND email = ?",
        id, owner);
    if (!row) return row.error();
    NoteImage img;
    sql::Bytes content;
    if (Status st = row->scan(img.ID, img.Filename, img.ContentType, content); !st) return st.error();
    img.Content = std::move(content.data);
    return img;
}

}  // namespace qv::store
