#include "store/notes/notes.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <map>

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/exec_status.hpp"
#include "store/id_lists.hpp"
#include "store/notes/note_access.hpp"
#include "store/notes/note_labels.hpp"

namespace qv::store {

namespace {

using detail::cutChars;

// The list columns. For a note the viewer may not own, the edit-share count replaces a lookup
// per note; its placeholder is the viewer's lower-cased address. The owner's own notes need none.
std::string noteColumns(bool ownNotes) {
    return std::string("SELECT n.id, n.email, n.title, COALESCE(n.body, ''), COALESCE(n.pinned, FALSE), "
                       "COALESCE(n.kind, 'note'), COALESCE(n.folder_id, 0), n.created_at, n.updated_at, "
                       "(SELECT COUNT(*) FROM note_versions v WHERE v.note_id = n.id), "
                       "(SELECT COUNT(*) FROM note_shares s WHERE s.note_id = n.id), ") +
           (ownNotes ? "0 " : "(SELECT COUNT(*) FROM note_shares s WHERE s.note_id = n.id AND "
                              "(s.shared_with = ? OR s.shared_with = '*') AND s.can_edit <> 0) ") +
           "FROM notes n ";
}

// Whether the viewer owns notes stored under an address, remembered for the last address: a
// list comes in runs of one owner, and comparing lower-cased forms per row was a tenth of a read.
class OwnerCheck {
public:
    explicit OwnerCheck(std::string_view viewer) : viewer_(viewer) {}
    bool owns(const std::string& owner) {
        if (owner == viewer_) return true;
        if (!lastOwner_ || *lastOwner_ != owner) {
            lastOwner_ = owner;
            lastOwns_ = detail::isOwnerAddress(owner, viewer_);
        }
        return lastOwns_;
    }

private:
    std::string_view viewer_;
    std::optional<std::string> lastOwner_;
    bool lastOwns_ = false;
};

Status scanNote(const sql::ColumnReader& r, OwnerCheck& owner, Note& n) {
    std::optional<Time> created, updated;
    int64_t shares = 0, editShares = 0;
    if (Status st = r.scan(n.ID, n.Email, n.Title, n.Body, n.Pinned, n.Kind, n.FolderID, created, updated,
                           n.VersionCount, shares, editShares);
        !st)
        return st;
    n.CreatedAt = created.value_or(Time{});
    n.UpdatedAt = updated.value_or(Time{});
    n.Shared = shares > 0;
    n.IsOwner = owner.owns(n.Email);
    n.CanEdit = n.IsOwner || editShares > 0;
    return Status::Ok();
}

// Gives each listed note its labels, by name, from one query per chunk of ids. A failure leaves
// the notes without labels.
void attachLabels(sql::Pool& db, std::vector<Note>& notes) {
    if (notes.empty()) return;
    std::vector<int64_t> ids;
    std::map<int64_t, size_t> at;
    for (size_t i = 0; i < notes.size(); ++i) {
        ids.push_back(notes[i].ID);
        at[notes[i].ID] = i;
    }
    std::map<int64_t, std::vector<NoteLabel>> found;
    Status st = detail::forEachIdChunk(ids, [&](std::span<const int64_t> chunk) -> Status {
        auto rows = db.queryArgs(
            "SELECT m.note_id, l.id, l.email, l.name, l.slug, COALESCE(l.color, '#6366f1') "
            "FROM note_label_map m JOIN note_labels l ON l.id = m.label_id WHERE m.note_id IN (" +
                detail::placeholders(chunk.size()) + ") ORDER BY l.name, l.id",
            detail::argsWithIds({}, chunk));
        if (!rows) return rows.error();
        return rows->each([&](const sql::Rows& r) {
            int64_t noteID = 0;
            NoteLabel l;
            // A row that does not read is skipped.
            if (r.scan(noteID, l.ID, l.Email, l.Name, l.Slug, l.Color)) found[noteID].push_back(std::move(l));
            return Status::Ok();
        });
    });
    if (!st) return;
    // A note's labels all come from the one chunk that holds its id, already in name order.
    for (auto& [noteID, labels] : found) notes[at[noteID]].Labels = std::move(labels);
}

// Links each label id that names one of owner's labels; repeats and others' labels are skipped.
Status linkLabels(sql::Tx& tx, int64_t noteID, std::string_view owner, const std::vector<int64_t>& labelIDs) {
    for (int64_t labelID : labelIDs) {
        auto res = tx.exec(
            "INSERT IGNORE INTO note_label_map (note_id, label_id) SELECT ?, id FROM note_labels WHERE id = ? AND email = ?",
            noteID, labelID, owner);
        if (!res) return res.error();
    }
    return Status::Ok();
}

}  // namespace

Result<std::vector<Note>> GetNotes(sql::Pool& db, std::string_view viewer, std::string_view labelSlug,
                                   std::string_view search) {
    const std::string target = detail::shareTarget(viewer);
    // Own notes by the owner index, then others' notes through the viewer's share rows.
    std::string filter;
    std::vector<sql::Value> filterArgs;
    if (!labelSlug.empty()) {
        filter += " AND EXISTS (SELECT 1 FROM note_label_map m JOIN note_labels l ON l.id = m.label_id "
                  "WHERE m.note_id = n.id AND l.slug = ?)";
        filterArgs.emplace_back(std::string(labelSlug));
    }
    if (!search.empty()) {
        filter += " AND (n.title LIKE ? OR n.body LIKE ?)";
        const std::string pattern = "%" + std::string(search) + "%";
        filterArgs.emplace_back(pattern);
        filterArgs.emplace_back(pattern);
    }
    // Ordered here rather than by the database: sorting whole rows, bodies and all, cost SQLite
    // more than the rest of the read.
    const std::string query = noteColumns(true) + "WHERE n.email = ?" + filter + " UNION ALL " + noteColumns(false) +
                              "WHERE n.id IN (SELECT s.note_id FROM note_shares s WHERE s.shared_with = ? OR "
                              "s.shared_with = '*') AND n.email <> ?" +
                              filter;
    std::vector<sql::Value> args;
    args.emplace_back(std::string(viewer));
    args.insert(args.end(), filterArgs.begin(), filterArgs.end());
    args.emplace_back(target);
    args.emplace_back(target);
    args.emplace_back(std::string(viewer));
    args.insert(args.end(), filterArgs.begin(), filterArgs.end());

    auto rows = db.queryArgs(query, args);
    if (!rows) return rows.error();
    // A deque grows without moving the notes read so far.
    std::deque<Note> read;
    OwnerCheck owner(viewer);
    Status st = rows->each([&](const sql::Rows& r) {
        Note& n = read.emplace_back();
        return scanNote(r, owner, n);
    });
    if (!st) return st.error();
    // Pinned first, then the newest change; the newer note first among equal times. The order is
    // found on small keys, and each note moves once, into its place.
    struct Key {
        bool pinned;
        Time updated;
        int64_t id;
        size_t at;
    };
    std::vector<Key> order;
    order.reserve(read.size());
    for (size_t i = 0; i < read.size(); ++i) order.push_back({read[i].Pinned, read[i].UpdatedAt, read[i].ID, i});
    std::sort(order.begin(), order.end(), [](const Key& a, const Key& b) {
        if (a.pinned != b.pinned) return a.pinned;
        if (a.updated != b.updated) return a.updated > b.updated;
        return a.id > b.id;
    });
    std::vector<Note> out;
    out.reserve(read.size());
    for (const Key& k : order) out.push_back(std::move(read[k.at]));
    attachLabels(db, out);
    return out;
}

Result<std::vector<Note>> GetNotesInFolder(sql::Pool& db, std::string_view viewer, int64_t folderID,
                                           std::string_view labelSlug, std::string_view search) {
    auto all = GetNotes(db, viewer, labelSlug, search);
    if (!all) return all.error();
    std::vector<Note> out;
    for (auto& n : *all)
        if (n.FolderID == folderID) out.push_back(std::move(n));
    return out;
}

Result<Note> GetNote(sql::Pool& db, std::string_view viewer, int64_t id) {
    const std::string target = detail::shareTarget(viewer);
    auto row = db.queryRow(noteColumns(false) +
                               "WHERE n.id = ? AND (n.email = ? OR EXISTS (SELECT 1 FROM note_shares s "
                               "WHERE s.note_id = n.id AND (s.shared_with = ? OR s.shared_with = '*')))",
                           target, id, viewer, target);
    if (!row) return row.error();
    Note n;
    OwnerCheck owner(viewer);
    if (Status st = scanNote(*row, owner, n); !st) return st.error();
    if (!n.IsOwner) n.OwnerEmail = n.Email;
    auto labels = noteLabelsForNote(db, id);
    if (!labels) return labels.error();
    n.Labels = std::move(*labels);
    return n;
}

Result<int64_t> CreateNoteKind(sql::Pool& db, std::string_view owner, std::string_view title,
                               std::string_view body, std::string_view kind, int64_t folderID,
                               const std::vector<int64_t>& labelIDs) {
    const std::string cutTitle = cutChars(title, detail::kNoteTitleChars);
    const std::string noteKind = kind.empty() ? "note" : std::string(kind);
    const sql::Value folder = folderID == 0 ? sql::Value(nullptr) : sql::Value(folderID);
    return sql::withTx(db, [&](sql::Tx& tx) -> Result<int64_t> {
        auto res = tx.exec("INSERT INTO notes (email, title, body, kind, folder_id) VALUES (?, ?, ?, ?, ?)", owner,
                           cutTitle, body, noteKind, folder);
        if (!res) return res.error();
        const int64_t id = res->lastInsertId;
        auto version = tx.exec("INSERT INTO note_versions (note_id, title, body, session) VALUES (?, ?, ?, '')", id,
                               cutTitle, body);
        if (!version) return version.error();
        if (Status st = linkLabels(tx, id, owner, labelIDs); !st) return st.error();
        return id;
    });
}

Result<int64_t> CreateNote(sql::Pool& db, std::string_view owner, std::string_view title, std::string_view body) {
    return CreateNoteKind(db, owner, title, body, "note", 0, {});
}

Status UpdateNote(sql::Pool& db, std::string_view viewer, int64_t id, std::string_view title,
                  std::string_view body, std::string_view session,
                  const std::optional<std::vector<int64_t>>& labelIDs) {
    const std::string newTitle = cutChars(title, detail::kNoteTitleChars);
    const std::string newSession = cutChars(session, detail::kNoteSessionChars);
    return sql::withTx(db, [&](sql::Tx& tx) -> Status {
        auto owner = detail::noteOwner(tx, id);
        if (!owner) return owner.error().is(sql::kNoRows) ? Error("note not found") : owner.error();
        const bool isOwner = detail::isOwnerAddress(*owner, viewer);
        if (!isOwner) {
            auto n = detail::viewerShareCount(tx, id, viewer, true);
            if (!n) return n.error();
            if (*n == 0) return detail::notAuthorized();
        }
        auto current = tx.queryRow("SELECT title, COALESCE(body, '') FROM notes WHERE id = ?", id);
        if (!current) return current.error();
        std::string oldTitle, oldBody;
        if (Status st = current->scan(oldTitle, oldBody); !st) return st;

        if (oldTitle != newTitle || oldBody != body) {
            auto upd = tx.exec("UPDATE notes SET title = ?, body = ?, updated_at = NOW() WHERE id = ?", newTitle, body, id);
            if (!upd) return upd.error();
            std::optional<int64_t> refresh;
            if (!newSession.empty()) {
                auto newest = tx.queryRow("SELECT id, session FROM note_versions WHERE note_id = ? ORDER BY id DESC LIMIT 1", id);
                if (newest) {
                    int64_t versionID = 0;
                    std::string versionSession;
                    if (Status st = newest->scan(versionID, versionSession); !st) return st;
                    if (versionSession == newSession) refresh = versionID;
                } else if (!newest.error().is(sql::kNoRows)) {
                    return newest.error();
                }
            }
            auto version =
                refresh ? tx.exec("UPDATE note_versions SET title = ?, body = ?, created_at = NOW() WHERE id = ?",
                                  newTitle, body, *refresh)
                        : tx.exec("INSERT INTO note_versions (note_id, title, body, session) VALUES (?, ?, ?, ?)", id,
                                  newTitle, body, newSession);
            if (!version) return version.error();
        }
        if (labelIDs && isOwner) {
            auto cleared = tx.exec("DELETE FROM note_label_map WHERE note_id = ?", id);
            if (!cleared) return cleared.error();
            if (Status st = linkLabels(tx, id, *owner, *labelIDs); !st) return st;
        }
        return Status::Ok();
    });
}

Status RestoreNoteVersion(sql::Pool& db, std::string_view viewer, int64_t noteID, int64_t versionID) {
    return sql::withTx(db, [&](sql::Tx& tx) -> Status {
        if (Status st = detail::requireEditRight(tx, noteID, viewer); !st) return st;
        auto version = tx.queryRow("SELECT title, COALESCE(body, '') FROM note_versions WHERE id = ? AND note_id = ?",
                                   versionID, noteID);
        if (!version) return version.error();
        std::string title, body;
        if (Status st = version->scan(title, body); !st) return st;
        auto upd = tx.exec("UPDATE notes SET title = ?, body = ?, updated_at = NOW() WHERE id = ?", title, body, noteID);
        if (!upd) return upd.error();
        return detail::execStatus(tx.exec(
            "INSERT INTO note_versions (note_id, title, body, session) VALUES (?, ?, ?, 'restore')", noteID, title, body));
    });
}

Status DeleteNote(sql::Pool& db, std::string_view caller, int64_t id) {
    auto res = db.exec("DELETE FROM notes WHERE id = ? AND email = ?", id, caller);
    if (!res) return res.error();
    if (res->rowsAffected > 0) return Status::Ok();
    auto exists = detail::foundRow(db.queryRow("SELECT 1 FROM notes WHERE id = ?", id));
    if (!exists.second) return exists.second;
    return exists.first ? Status(detail::notAuthorized()) : Status::Ok();
}

Result<std::vector<NoteVersion>> GetNoteVersions(sql::Pool& db, std::string_view viewer, int64_t noteID) {
    auto owner = detail::noteOwner(db, noteID);
    if (!owner) return owner.error();
    if (!detail::isOwnerAddress(*owner, viewer)) {
        auto n = detail::viewerShareCount(db, noteID, viewer, false);
        if (!n) return n.error();
        if (*n == 0) return detail::notAuthorized();
    }
    auto rows = db.query(
        "SELECT id, note_id, title, COALESCE(body, ''), session, created_at FROM note_versions WHERE note_id = ? "
        "ORDER BY id DESC",
        noteID);
    if (!rows) return rows.error();
    std::vector<NoteVersion> out;
    Status st = rows->each([&](const sql::Rows& r) {
        NoteVersion v;
        std::optional<Time> created;
        if (Status s = r.scan(v.ID, v.NoteID, v.Title, v.Body, v.Session, created); !s) return s;
        v.CreatedAt = created.value_or(Time{});
        out.push_back(std::move(v));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

}  // namespace qv::store
