/*
 * Stores pasted images once per owner and content, and decides who may load them. An upload is
 * matched by its hash before a row is added. A read tries the viewer's own images first, then
 * looks for a readable note that is both linked to the image and still mentions it in its body.
 * Links come from a single paste or from the pass over stored notes, and both end in the same
 * INSERT, which accepts only an image belonging to the given owner.
 */
#include "store/notes/note_images.hpp"

#include <algorithm>
#include <optional>

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "sql/tx.hpp"
#include "store/exec_status.hpp"
#include "store/notes/note_access.hpp"
#include "util/crypto.hpp"

namespace qv::store {

namespace {

// Used both by the exact scan in noteImageRefs and by the LIKE filter in LinkPastedNoteImages, so
// the two must keep agreeing on what a reference looks like.
constexpr std::string_view kImagePath = "/api/notes/image/";

// Carries the kind that a missing row has, so a viewer who is refused an image cannot tell it from
// an id that does not exist.
Error noSuchImage() { return Error("sql: no rows in result set", sql::kNoRows); }

// The image with this id, and of this owner when one is named.
Result<NoteImage> readImage(sql::Pool& db, int64_t id, std::optional<std::string_view> owner) {
    constexpr std::string_view columns =
        "SELECT id, COALESCE(filename, ''), COALESCE(content_type, ''), content FROM note_images ";
    // Without an owner there is no access check here, so the caller must already have settled the
    // viewer's right to the image.
    auto row = owner ? db.queryRow(std::string(columns) + "WHERE id = ? AND email = ?", id, *owner)
                     : db.queryRow(std::string(columns) + "WHERE id = ?", id);
    if (!row) return row.error();
    NoteImage img;
    sql::Bytes content;
    if (Status st = row->scan(img.ID, img.Filename, img.ContentType, content); !st) return st.error();
    img.Content = std::move(content.data);
    return img;
}

// Whether a note the viewer may read is linked to the image and still refers to it.
Result<bool> linkedForReader(sql::Pool& db, std::string_view viewer, int64_t id) {
    // SetNoteShares stores targets in the form shareTarget gives, so the viewer has to pass
    // through the same function to match them.
    const std::string target = shareTarget(viewer);
    auto rows = db.query(
        "SELECT COALESCE(n.body, '') FROM note_image_links l JOIN notes n ON n.id = l.note_id "
        "WHERE l.image_id = ? AND (n.email = ? OR EXISTS (SELECT 1 FROM note_shares s "
        "WHERE s.note_id = n.id AND (s.shared_with = ? OR s.shared_with = '*')))",
        id, viewer, target);
    if (!rows) return rows.error();
    bool found = false;
    // A link alone does not grant access: each linked note's body is parsed until one still holds
    // the id, so removing the reference from the text ends the access it gave.
    while (!found && rows->next()) {
        auto body = rows->text(0);
        if (!body) return body.error();
        const auto refs = noteImageRefs(*body);
        // The binary search relies on noteImageRefs returning its ids in ascending order.
        found = std::binary_search(refs.begin(), refs.end(), id);
    }
    rows->close();
    if (!rows->status()) return rows->status().error();
    return found;
}

// Links the image to the note when it is the owner's; an existing link stays as it is.
Status linkOwnImage(sql::Tx& tx, int64_t noteID, int64_t imageID, std::string_view owner) {
    // The SELECT yields no row for a missing image or another account's, so nothing is inserted
    // and the call still succeeds.
    return detail::execStatus(tx.exec(
        "INSERT IGNORE INTO note_image_links (note_id, image_id) SELECT ?, id FROM note_images WHERE id = ? AND "
        "email = ?",
        noteID, imageID, owner));
}

// The owner's images that the note's body refers to, linked to it: only for the pass over notes
// stored before the links were kept, where the owner's own note is the best record there is.
Status linkOwnersImages(sql::Tx& tx, int64_t noteID, std::string_view owner, std::string_view body) {
    for (int64_t image : noteImageRefs(body))
        if (Status st = linkOwnImage(tx, noteID, image, owner); !st) return st;
    return Status::Ok();
}

}  // namespace

std::string noteImageHash(std::string_view bytes) { return crypto::sha256Hex(bytes); }

Result<StoredNoteImage> CreateNoteImage(sql::Pool& db, std::string_view owner, std::string_view filename,
                                        std::string_view contentType, std::string_view bytes) {
    StoredNoteImage out;
    out.Hash = noteImageHash(bytes);
    // Ordering by id makes the lowest one win if several rows of the owner share a hash, so
    // repeated uploads get a steady answer.
    auto existing = db.queryRow("SELECT id FROM note_images WHERE email = ? AND content_hash = ? ORDER BY id LIMIT 1",
                                owner, out.Hash);
    if (existing) {
        auto id = existing->int64(0);
        if (!id) return id.error();
        out.ID = *id;
        return out;
    }
    // Only the no-row error means the image is new; any other failure must not lead to an insert.
    if (!existing.error().is(sql::kNoRows)) return existing.error();
    auto res = db.exec(
        "INSERT INTO note_images (email, filename, content_type, size, content, content_hash) VALUES (?, ?, ?, ?, ?, ?)",
        owner, filename, contentType, static_cast<int64_t>(bytes.size()), sql::Bytes{std::string(bytes)}, out.Hash);
    if (!res) return res.error();
    out.ID = res->lastInsertId;
    return out;
}

Result<NoteImage> GetNoteImage(sql::Pool& db, std::string_view owner, int64_t id) { return readImage(db, id, owner); }

Result<NoteImage> GetReadableNoteImage(sql::Pool& db, std::string_view viewer, int64_t id) {
    auto own = readImage(db, id, viewer);
    // A found image and a real database error both end here; only the no-row error goes on to the
    // link check.
    if (own || !own.error().is(sql::kNoRows)) return own;
    auto linked = linkedForReader(db, viewer, id);
    if (!linked) return linked.error();
    if (!*linked) return noSuchImage();
    return readImage(db, id, std::nullopt);
}

// Digits are read straight after each path and reading stops at the first other character. A body
// with the path followed by 12, then by 7, then by 12 again gives 7, 12.
std::vector<int64_t> noteImageRefs(std::string_view body) {
    std::vector<int64_t> ids;
    for (size_t at = body.find(kImagePath); at != std::string_view::npos; at = body.find(kImagePath, at)) {
        at += kImagePath.size();
        // At most 18 digits are taken: the largest such number, 10^18 - 1, fits in int64_t, so the
        // sum below cannot overflow.
        size_t end = at;
        while (end < body.size() && end - at < 18 && body[end] >= '0' && body[end] <= '9') ++end;
        // Skips a path with no digits after it, and a run of 19 or more digits as a whole, since
        // its first 18 would name a different image.
        if (end == at || (end < body.size() && body[end] >= '0' && body[end] <= '9')) continue;
        int64_t id = 0;
        for (size_t i = at; i < end; ++i) id = id * 10 + (body[i] - '0');
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

Status LinkPastedNoteImage(sql::Pool& db, std::string_view owner, int64_t noteID, int64_t imageID) {
    return sql::withTx(db, [&](sql::Tx& tx) -> Status {
        // The right to edit is checked in the same transaction as the insert, before anything is
        // written.
        if (Status st = detail::requireEditRight(tx, noteID, owner); !st) return st;
        return linkOwnImage(tx, noteID, imageID, owner);
    });
}

Status LinkPastedNoteImages(sql::Pool& db) {
    struct Pasted {
        int64_t id = 0;
        std::string owner, body;
    };
    // Notes are gathered first and the result set goes out of scope with the block, so no read is
    // open while the transactions below write.
    std::vector<Pasted> notes;
    {
        // LIKE only narrows the candidates; a body that has the path but no valid id is read here
        // and links nothing later.
        auto rows = db.query("SELECT id, email, COALESCE(body, '') FROM notes WHERE body LIKE ?",
                             "%" + std::string(kImagePath) + "%");
        if (!rows) return rows.error();
        while (rows->next()) {
            Pasted p;
            if (Status st = rows->scan(p.id, p.owner, p.body); !st) return st;
            notes.push_back(std::move(p));
        }
        if (!rows->status()) return rows->status();
    }
    // Each note has its own transaction, so a failure keeps the links of the notes before it.
    // Running the pass again is harmless because existing links are ignored.
    for (const auto& n : notes) {
        Status st = sql::withTx(db, [&](sql::Tx& tx) { return linkOwnersImages(tx, n.id, n.owner, n.body); });
        if (!st) return st;
    }
    return Status::Ok();
}

}  // namespace qv::store
