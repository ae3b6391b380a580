/*
 * Manages an account's note folders, which form a tree through a nullable parent column that the
 * code reads and takes as 0 for the top level. Changes check names and folder ownership first,
 * then run statements limited to the account's rows. Where an update reports no affected row, a
 * second lookup tells an unchanged row from a missing one. Moving and deleting rely on the same
 * walk over a folder's descendants, and BuildNoteFolderTree nests an already loaded list without
 * touching the database.
 */
#include "store/notes/note_folders.hpp"

#include <map>
#include <optional>

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/exec_status.hpp"
#include "store/id_lists.hpp"
#include "store/sharing.hpp"
#include "util/text.hpp"

namespace qv::store {

namespace {

// Counted in bytes after trimming, not in characters: 65 two-byte UTF-8 letters make 130 bytes and
// are refused.
constexpr size_t kMaxFolderNameBytes = 128;

// The trimmed name, or the error of an empty or over-long one.
Result<std::string> checkedName(std::string_view raw) {
    std::string name = text::trimSpace(raw);
    if (name.empty()) return Error("folder name required");
    if (name.size() > kMaxFolderNameBytes) return Error("folder name too long (max 128)");
    return name;
}

// Another account's folder gives false just like a missing one. Callers handle 0 before asking,
// since it means no folder rather than an id.
template <class DB>
Result<bool> isAccountFolder(DB& db, std::string_view account, int64_t id) {
    auto row = db.queryRow("SELECT COUNT(*) FROM note_folders WHERE id = ? AND email = ?", id, account);
    if (!row) return row.error();
    auto n = row->int64(0);
    if (!n) return n.error();
    return *n > 0;
}

// Turns the 0 used in code into the NULL stored in the database; the reads reverse it with
// COALESCE.
std::optional<int64_t> folderValue(int64_t id) { return id == 0 ? std::nullopt : std::optional<int64_t>(id); }

// Loads the account's whole parent relation in one query and walks it in memory with a stack. The
// result includes the root itself, even when it has no row: with 2 and 3 under 1 and 4 under 3,
// root 1 gives {1, 2, 3, 4} and root 3 gives {3, 4}. Top-level folders are listed under key 0, so
// a root of 0 would collect them all.
template <class DB>
Result<std::set<int64_t>> descendants(DB& db, std::string_view account, int64_t root) {
    auto rows = db.query("SELECT id, COALESCE(parent_id, 0) FROM note_folders WHERE email = ?", account);
    if (!rows) return rows.error();
    std::map<int64_t, std::vector<int64_t>> children;
    Status st = rows->each([&](const sql::Rows& r) {
        int64_t id = 0, parent = 0;
        if (Status s = r.scan(id, parent); !s) return s;
        children[parent].push_back(id);
        return Status::Ok();
    });
    if (!st) return st.error();
    std::set<int64_t> out;
    std::vector<int64_t> stack{root};
    while (!stack.empty()) {
        const int64_t id = stack.back();
        stack.pop_back();
        // An id already collected is skipped, so the walk ends even if stored parents form a loop.
        if (!out.insert(id).second) continue;
        if (auto it = children.find(id); it != children.end())
            for (int64_t child : it->second)
                if (!out.contains(child)) stack.push_back(child);
    }
    return out;
}

// Sets folder_id to NULL on the account's notes and files filed in one of ids. updated_at is
// kept: MariaDB would otherwise stamp it on any change of the row.
Status detach(sql::Tx& tx, std::string_view account, const std::set<int64_t>& ids) {
    const std::vector<int64_t> list(ids.begin(), ids.end());
    return detail::forEachIdChunk(list, [&](std::span<const int64_t> chunk) -> Status {
        const std::string in = "(" + detail::placeholders(chunk.size()) + ")";
        const auto args = detail::argsWithIds({std::string(account)}, chunk);
        // A placeholder cannot stand for a table name, so the name is joined into the text from
        // this fixed list; both tables take the same arguments.
        for (const char* table : {"notes", "user_files"}) {
            auto res =
                tx.execArgs(std::string("UPDATE ") + table +
                                " SET folder_id = NULL, updated_at = updated_at WHERE email = ? AND folder_id IN " + in,
                            args);
            if (!res) return res.error();
        }
        return Status::Ok();
    });
}

// Fills the node's children depth first, in the order of the list. The indexes refer to folders,
// and placed is shared by the whole build, so a folder appears once in the result. Each child is
// completed before it is moved into its parent, so no reference into a growing vector is held.
void addChildren(FolderTreeEntry& node, const std::map<int64_t, std::vector<size_t>>& children,
                 const std::vector<NoteFolder>& folders, std::vector<bool>& placed) {
    auto it = children.find(node.Folder.ID);
    if (it == children.end()) return;
    for (size_t i : it->second) {
        if (placed[i]) continue;
        // Marked before descending, so a parent loop that leads back to this folder stops there.
        placed[i] = true;
        FolderTreeEntry child{folders[i], {}};
        addChildren(child, children, folders, placed);
        node.Children.push_back(std::move(child));
    }
}

}  // namespace

Error ErrFolderNameExists() { return Error("folder name already exists", ErrorKind::Duplicate); }
Error ErrFolderNotFound() { return Error("folder not found", ErrorKind::NotFound); }
// The folder operations turn every unique-key refusal into ErrFolderNameExists.
bool IsFolderNameExists(const Error& e) { return e.is(ErrorKind::Duplicate); }

// Recognises the database's own unique-key error, which the callers translate into the store's
// error; IsFolderNameExists tests the translated one.
bool isDuplicateErr(const Error& e) { return e.is(sql::kDuplicate); }

// Names are compared without regard to case across the whole account, not per parent, so "Work"
// and "work" clash even in different branches. except leaves one folder out: a rename passes its
// own id, so changing only the case of a name is allowed, and a creation passes 0.
Result<bool> folderNameTaken(sql::Pool& db, std::string_view account, std::string_view name, int64_t except) {
    auto row = db.queryRow("SELECT COUNT(*) FROM note_folders WHERE email = ? AND lower(name) = lower(?) AND id <> ?",
                           account, name, except);
    if (!row) return row.error();
    auto n = row->int64(0);
    if (!n) return n.error();
    return *n > 0;
}

Result<std::vector<NoteFolder>> GetNoteFolders(sql::Pool& db, std::string_view account) {
    // The note counts come from one grouped pass over the account's notes: SQLite has no index
    // on a note's folder, so a count per folder read all of the account's notes once per folder.
    auto rows = db.query(
        "SELECT f.id, f.email, f.name, COALESCE(f.parent_id, 0), COALESCE(nc.notes, 0), "
        "(SELECT COUNT(*) FROM user_files u WHERE u.email = ? AND u.folder_id = f.id), f.created_at "
        "FROM note_folders f LEFT JOIN (SELECT folder_id, COUNT(*) AS notes FROM notes WHERE email = ? AND "
        "folder_id IS NOT NULL GROUP BY folder_id) nc ON nc.folder_id = f.id "
        "WHERE f.email = ? ORDER BY f.name, f.id",
        account, account, account);
    if (!rows) return rows.error();
    std::vector<NoteFolder> out;
    Status st = rows->each([&](const sql::Rows& r) {
        NoteFolder f;
        std::optional<Time> created;
        if (Status s = r.scan(f.ID, f.Email, f.Name, f.ParentID, f.NoteCount, f.FileCount, created); !s) return s;
        f.CreatedAt = created.value_or(Time{});
        out.push_back(std::move(f));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Result<int64_t> CreateNoteFolder(sql::Pool& db, std::string_view account, std::string_view rawName, int64_t parentID) {
    auto name = checkedName(rawName);
    if (!name) return name.error();
    auto taken = folderNameTaken(db, account, *name, 0);
    if (!taken) return taken.error();
    if (*taken) return ErrFolderNameExists();
    if (parentID != 0) {
        auto ok = isAccountFolder(db, account, parentID);
        if (!ok) return ok.error();
        if (!*ok) return Error("parent folder not found");
    }
    auto res = db.exec("INSERT INTO note_folders (email, name, parent_id) VALUES (?, ?, ?)", account, *name,
                       folderValue(parentID));
    // Another writer can take the name between the check above and this insert; the unique key
    // then refuses it, and the caller gets the same error as from the check.
    if (!res) return isDuplicateErr(res.error()) ? ErrFolderNameExists() : res.error();
    return res->lastInsertId;
}

Status RenameNoteFolder(sql::Pool& db, std::string_view account, int64_t id, std::string_view rawName) {
    auto name = checkedName(rawName);
    if (!name) return name.error();
    auto taken = folderNameTaken(db, account, *name, id);
    if (!taken) return taken.error();
    if (*taken) return ErrFolderNameExists();
    auto res = db.exec("UPDATE note_folders SET name = ? WHERE id = ? AND email = ?", *name, id, account);
    if (!res) return isDuplicateErr(res.error()) ? ErrFolderNameExists() : res.error();
    if (res->rowsAffected > 0) return Status::Ok();
    // MariaDB counts changed rows: an unchanged name matched its row all the same.
    auto exists = isAccountFolder(db, account, id);
    if (!exists) return exists.error();
    return *exists ? Status::Ok() : Status(ErrFolderNotFound());
}

// Files the caller's own note in one of the caller's folders, or takes it out of any folder when
// folderID is 0.
Status SetNoteFolder(sql::Pool& db, std::string_view account, int64_t noteID, int64_t folderID) {
    if (folderID != 0) {
        auto ok = isAccountFolder(db, account, folderID);
        if (!ok) return ok.error();
        if (!*ok) return ErrFolderNotFound();
    }
    auto res = db.exec("UPDATE notes SET folder_id = ?, updated_at = updated_at WHERE id = ? AND email = ?",
                       folderValue(folderID), noteID, account);
    if (!res) return res.error();
    // No affected row can mean that the note already has this folder, belongs to someone else or
    // does not exist. The lookups below separate these: filing a note in folder 7 twice still
    // succeeds.
    if (res->rowsAffected > 0) return Status::Ok();
    auto own = detail::foundRow(db.queryRow("SELECT 1 FROM notes WHERE id = ? AND email = ?", noteID, account));
    if (own.first) return Status::Ok();
    auto any = detail::foundRow(db.queryRow("SELECT 1 FROM notes WHERE id = ?", noteID));
    if (any.first) return notAuthorized();
    return Error("note not found", ErrorKind::NoRows);
}

Status MoveNoteFolder(sql::Pool& db, std::string_view account, int64_t id, int64_t parentID) {
    if (id == parentID) return Error("cannot move a folder into itself");
    // Moving to the top level cannot create a loop, so the walk is needed only for a real parent.
    // With 3 under 2 and 2 under 1, moving 1 under 3 is refused because 3 is among the descendants
    // of 1, while moving 3 under 1 goes ahead.
    if (parentID != 0) {
        auto below = folderDescendants(db, account, id);
        if (!below) return below.error();
        if (below->contains(parentID)) return Error("cannot move a folder into its own subfolder");
        auto ok = isAccountFolder(db, account, parentID);
        if (!ok) return ok.error();
        if (!*ok) return Error("parent folder not found");
    }
    auto res =
        db.exec("UPDATE note_folders SET parent_id = ? WHERE id = ? AND email = ?", folderValue(parentID), id, account);
    if (!res) return res.error();
    // A move to the parent it already has may count as no change, so the folder's existence
    // decides.
    if (res->rowsAffected > 0) return Status::Ok();
    auto exists = isAccountFolder(db, account, id);
    if (!exists) return exists.error();
    return *exists ? Status::Ok() : Status(ErrFolderNotFound());
}

Status DeleteNoteFolder(sql::Pool& db, std::string_view account, int64_t id) {
    return sql::withTx(db, [&](sql::Tx& tx) -> Status {
        // The walk runs on the transaction's connection. Notes and files are released from the
        // folder and from everything below it before the delete, so none of them still refers to
        // the folder once its row is gone.
        auto below = descendants(tx, account, id);
        if (!below) return below.error();
        if (Status st = detach(tx, account, *below); !st) return st;
        auto res = tx.exec("DELETE FROM note_folders WHERE id = ? AND email = ?", id, account);
        if (!res) return res.error();
        if (res->rowsAffected == 0) return ErrFolderNotFound();
        return Status::Ok();
    });
}

Status DeleteNoteFolderTree(sql::Pool& db, std::string_view account, int64_t id) {
    auto below = folderDescendants(db, account, id);
    if (!below) return below.error();
    return sql::withTx(db, [&](sql::Tx& tx) -> Status {
        if (Status st = detach(tx, account, *below); !st) return st;
        const std::vector<int64_t> list(below->begin(), below->end());
        // Summed over the chunks, since the ids may need several statements. Only a total of 0
        // means that the folder was not found.
        int64_t removed = 0;
        Status st = detail::forEachIdChunk(list, [&](std::span<const int64_t> chunk) -> Status {
            auto res = tx.execArgs(
                "DELETE FROM note_folders WHERE email = ? AND id IN (" + detail::placeholders(chunk.size()) + ")",
                detail::argsWithIds({std::string(account)}, chunk));
            if (!res) return res.error();
            removed += res->rowsAffected;
            return Status::Ok();
        });
        if (!st) return st;
        if (removed == 0) return ErrFolderNotFound();
        return Status::Ok();
    });
}

// Nests the list in two passes, keeping its order among siblings. Folders 1 (parent 0), 2 (parent
// 1) and 3 (parent 9, not in the list) give the roots 1 and 3, with 2 below 1.
std::vector<FolderTreeEntry> BuildNoteFolderTree(const std::vector<NoteFolder>& folders) {
    std::map<int64_t, size_t> byID;
    for (size_t i = 0; i < folders.size(); ++i) byID.emplace(folders[i].ID, i);
    std::map<int64_t, std::vector<size_t>> children;
    std::vector<size_t> roots;
    for (size_t i = 0; i < folders.size(); ++i) {
        const int64_t parent = folders[i].ParentID;
        // A folder whose parent is itself or absent from the list becomes a root, so it is shown
        // rather than dropped.
        if (parent != 0 && parent != folders[i].ID && byID.contains(parent)) children[parent].push_back(i);
        else roots.push_back(i);
    }
    std::vector<bool> placed(folders.size(), false);
    std::vector<FolderTreeEntry> out;
    auto plant = [&](size_t i) {
        placed[i] = true;
        FolderTreeEntry node{folders[i], {}};
        addChildren(node, children, folders, placed);
        out.push_back(std::move(node));
    };
    for (size_t i : roots) plant(i);
    // A parent loop never reaches a root: its folders still stand once, at the top.
    for (size_t i = 0; i < folders.size(); ++i)
        if (!placed[i]) plant(i);
    return out;
}

Result<bool> accountHasFolder(sql::Pool& db, std::string_view account, int64_t id) {
    return isAccountFolder(db, account, id);
}

// Gives callers outside the unnamed namespace the pool form of the walk, root included.
Result<std::set<int64_t>> folderDescendants(sql::Pool& db, std::string_view account, int64_t root) {
    return descendants(db, account, root);
}

}  // namespace qv::store
