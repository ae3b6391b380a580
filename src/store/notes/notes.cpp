#include "store/notes/notes.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "sql/search_match.hpp"
#include "store/column_text.hpp"
#include "store/exec_status.hpp"
#include "store/id_lists.hpp"
#include "store/notes/note_access.hpp"
#include "store/notes/note_labels.hpp"

namespace qv::store {

namespace {

// A note's own columns, as every read of notes lists them.
constexpr const char* kNoteColumns =
    "SELECT n.id, n.email, n.title, COALESCE(n.body, ''), COALESCE(n.pinned, FALSE), COALESCE(n.kind, 'note'), "
    "COALESCE(n.folder_id, 0), n.created_at, n.updated_at";
constexpr const char* kVersionCount = "(SELECT COUNT(*) FROM note_versions v WHERE v.note_id = n.id)";

// Whether the viewer owns notes stored under an address, remembered for the last address: a
// list comes in runs of one owner, and comparing lower-cased forms per row was a tenth of a read.
class OwnerCheck {
public:
    explicit OwnerCheck(std::string_view viewer) : viewer_(viewer) {}
    bool owns(const std::string& owner) {
        if (owner == viewer_) return true;
        if (!lastOwner_ || *lastOwner_ != owner) {
            lastOwner_ = owner;
            lastOwns_ = isOwnerAddress(owner, viewer_);
        }
        return lastOwns_;
    }

private:
    std::string_view viewer_;
    std::optional<std::string> lastOwner_;
    bool lastOwns_ = false;
};

// Reads kNoteColumns followed by the integer columns a statement adds after them.
template <class... More>
Status scanNote(const sql::ColumnReader& r, Note& n, More&... more) {
    std::optional<Time> created, updated;
    if (Status st = r.scan(n.ID, n.Email, n.Title, n.Body, n.Pinned, n.Kind, n.FolderID, created, updated, more...);
        !st)
        return st;
    n.CreatedAt = created.value_or(Time{});
    n.UpdatedAt = updated.value_or(Time{});
    return Status::Ok();
}

// The listed notes by id, for the reads that fill in what each note has in other tables.
class ListedNotes {
public:
    explicit ListedNotes(std::vector<Note>& notes) : notes_(notes) {
        ids_.reserve(notes.size());
        at_.reserve(notes.size());
        for (size_t i = 0; i < notes.size(); ++i) {
            ids_.push_back(notes[i].ID);
            at_.emplace(notes[i].ID, i);
        }
    }
    const std::vector<int64_t>& ids() const { return ids_; }
    // The note of a listed id; nullptr for any other.
    Note* find(int64_t id) {
        auto it = at_.find(id);
        return it == at_.end() ? nullptr : &notes_[it->second];
    }

private:
    std::vector<Note>& notes_;
    std::vector<int64_t> ids_;
    std::unordered_map<int64_t, size_t> at_;
};

// Marks the listed own notes (the list's first part: owner address equal to the viewer's) that
// have share rows, from one grouped read over the viewer's notes joined to their shares.
Status readOwnSharedNotes(sql::Pool& db, std::string_view viewer, ListedNotes& listed) {
    auto rows = db.query(
        "SELECT s.note_id, COUNT(*) FROM note_shares s JOIN notes n ON n.id = s.note_id "
        "WHERE n.email = ? GROUP BY s.note_id",
        viewer);
    if (!rows) return rows.error();
    return rows->each([&](const sql::Rows& r) {
        int64_t noteID = 0, count = 0;
        if (Status st = r.scan(noteID, count); !st) return st;
        if (Note* n = listed.find(noteID)) n->Shared = n->Shared || count > 0;
        return Status::Ok();
    });
}

// Gives each listed note its labels, by name, from one query per chunk of ids. A failure leaves
// the notes without labels.
void attachLabels(sql::Pool& db, ListedNotes& listed) {
    std::map<int64_t, std::vector<NoteLabel>> found;
    Status st = detail::forEachIdChunk(listed.ids(), [&](std::span<const int64_t> chunk) -> Status {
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
    for (auto& [noteID, labels] : found)
        if (Note* n = listed.find(noteID)) n->Labels = std::move(labels);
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
    const std::string target = shareTarget(viewer);
    // Own notes by the owner index, then others' notes through the viewer's share rows.
    std::string filter;
    std::vector<sql::Value> filterArgs;
    if (!labelSlug.empty()) {
        filter +=
            " AND EXISTS (SELECT 1 FROM note_label_map m JOIN note_labels l ON l.id = m.label_id "
            "WHERE m.note_id = n.id AND l.slug = ?)";
        filterArgs.emplace_back(std::string(labelSlug));
    }
    if (!search.empty()) {
        filter += " AND " +
                  sql::searchAnyOf(db.dialect(), {"n.title", "n.body"}, "%" + std::string(search) + "%", filterArgs);
    }
    // Own notes by the owner index, then others' notes through the viewer's share rows, grouped
    // so that each comes once, with the viewer's edit right: a note reached that way is shared.
    // Whether an own note is shared comes from one grouped read below. Counted per row, the
    // share rows were a third of the read; the version count stays per row, where it costs less
    // than a grouped read over the listed notes on either engine.
    // Ordered here rather than by the database: sorting whole rows, bodies and all, cost SQLite
    // more than the rest of the read.
    const std::string columns = std::string(kNoteColumns) + ", " + kVersionCount;
    const std::string query =
        columns + ", 0, 0 FROM notes n WHERE n.email = ?" + filter + " UNION ALL " + columns +
        ", 1, g.can_edit FROM (SELECT note_id, MAX(CASE WHEN can_edit <> 0 THEN 1 ELSE 0 END) AS can_edit "
        "FROM note_shares WHERE shared_with = ? OR shared_with = '*' GROUP BY note_id) g "
        "JOIN notes n ON n.id = g.note_id WHERE n.email <> ?" +
        filter;
    std::vector<sql::Value> args;
    args.emplace_back(std::string(viewer));
    args.insert(args.end(), filterArgs.begin(), filterArgs.end());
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
        int64_t throughShare = 0, editShare = 0;
        if (Status s = scanNote(r, n, n.VersionCount, throughShare, editShare); !s) return s;
        n.IsOwner = owner.owns(n.Email);
        n.Shared = throughShare != 0;
        n.CanEdit = n.IsOwner || editShare != 0;
        return Status::Ok();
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

    ListedNotes listed(out);
    st = readOwnSharedNotes(db, viewer, listed);
    if (!st) return st.error();
    attachLabels(db, listed);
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
    const std::string target = shareTarget(viewer);
    auto row = db.queryRow(std::string(kNoteColumns) + ", " + kVersionCount +
                               ", (SELECT COUNT(*) FROM note_shares s WHERE s.note_id = n.id), "
                               "(SELECT COUNT(*) FROM note_shares s WHERE s.note_id = n.id AND "
                               "(s.shared_with = ? OR s.shared_with = '*') AND s.can_edit <> 0) FROM notes n "
                               "WHERE n.id = ? AND (n.email = ? OR EXISTS (SELECT 1 FROM note_shares s "
                               "WHERE s.note_id = n.id AND (s.shared_with = ? OR s.shared_with = '*')))",
                           target, id, viewer, target);
    if (!row) return row.error();
    Note n;
    int64_t shares = 0, editShares = 0;
    if (Status st = scanNote(*row, n, n.VersionCount, shares, editShares); !st) return st.error();
    n.IsOwner = isOwnerAddress(n.Email, viewer);
    n.Shared = shares > 0;
    n.CanEdit = n.IsOwner || editShares > 0;
    if (!n.IsOwner) n.OwnerEmail = n.Email;
    auto labels = noteLabelsForNote(db, id);
    if (!labels) return labels.error();
    n.Labels = std::move(*labels);
    return n;
}

Result<int64_t> CreateNoteKind(sql::Pool& db, std::string_view owner, std::string_view title, std::string_view body,
                               std::string_view kind, int64_t folderID, const std::vector<int64_t>& labelIDs) {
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

Status UpdateNote(sql::Pool& db, std::string_view viewer, int64_t id, std::string_view title, std::string_view body,
                  std::string_view session, const std::optional<std::vector<int64_t>>& labelIDs) {
    const std::string newTitle = cutChars(title, detail::kNoteTitleChars);
    const std::string newSession = cutChars(session, detail::kNoteSessionChars);
    return sql::withTx(db, [&](sql::Tx& tx) -> Status {
        auto owner = detail::noteOwner(tx, id);
        if (!owner) return owner.error().is(sql::kNoRows) ? Error("note not found") : owner.error();
        const bool isOwner = isOwnerAddress(*owner, viewer);
        if (!isOwner) {
            auto n = detail::viewerShareCount(tx, id, viewer, true);
            if (!n) return n.error();
            if (*n == 0) return notAuthorized();
        }
        auto current = tx.queryRow("SELECT title, COALESCE(body, '') FROM notes WHERE id = ?", id);
        if (!current) return current.error();
        std::string oldTitle, oldBody;
        if (Status st = current->scan(oldTitle, oldBody); !st) return st;

        if (oldTitle != newTitle || oldBody != body) {
            auto upd =
                tx.exec("UPDATE notes SET title = ?, body = ?, updated_at = NOW() WHERE id = ?", newTitle, body, id);
            if (!upd) return upd.error();
            std::optional<int64_t> refresh;
            if (!newSession.empty()) {
                auto newest =
                    tx.queryRow("SELECT id, session FROM note_versions WHERE note_id = ? ORDER BY id DESC LIMIT 1", id);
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
        auto upd =
            tx.exec("UPDATE notes SET title = ?, body = ?, updated_at = NOW() WHERE id = ?", title, body, noteID);
        if (!upd) return upd.error();
        return detail::execStatus(
            tx.exec("INSERT INTO note_versions (note_id, title, body, session) VALUES (?, ?, ?, 'restore')", noteID,
                    title, body));
    });
}

Status DeleteNote(sql::Pool& db, std::string_view caller, int64_t id) {
    auto res = db.exec("DELETE FROM notes WHERE id = ? AND email = ?", id, caller);
    if (!res) return res.error();
    if (res->rowsAffected > 0) return Status::Ok();
    auto exists = detail::foundRow(db.queryRow("SELECT 1 FROM notes WHERE id = ?", id));
    if (!exists.second) return exists.second;
    return exists.first ? Status(notAuthorized()) : Status::Ok();
}

Result<std::vector<NoteVersion>> GetNoteVersions(sql::Pool& db, std::string_view viewer, int64_t noteID) {
    auto owner = detail::noteOwner(db, noteID);
    if (!owner) return owner.error();
    if (!isOwnerAddress(*owner, viewer)) {
        auto n = detail::viewerShareCount(db, noteID, viewer, false);
        if (!n) return n.error();
        if (*n == 0) return notAuthorized();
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
