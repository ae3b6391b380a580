/*
 * Settles who may see or edit a file entry, keeps the entry's share list, and builds the listing
 * that a viewer gets. Ownership comes from the entry's row in user_files and is tested with
 * isOwnerAddress; other people's rights come from rows in file_shares. SetFileShares writes each
 * target in the form shareTarget gives, and the lookups for a viewer pass the address through the
 * same function, so plain equality in SQL finds the row. Reading or replacing the share list needs
 * the owner, while the listing merges the viewer's own entries with those shared to them.
 */
#include "store/files/file_shares.hpp"

#include <algorithm>
#include <set>

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/exec_status.hpp"
#include "store/notes/note_folders.hpp"
#include "store/sharing.hpp"

namespace qv::store {

namespace {

// A template so that SetFileShares can read the owner through its open transaction while the other
// callers use the pool. A missing entry comes back as the database's no-row error.
template <class DB>
Result<std::string> fileOwner(DB& db, int64_t fileID) {
    auto row = db.queryRow("SELECT email FROM user_files WHERE id = ?", fileID);
    if (!row) return row.error();
    return row->text(0);
}

// The listing's columns; the last two are the share count and, for another's entry, the
// viewer's edit right (its placeholder is the viewer's lower-cased address).
std::string listColumns(bool own) {
    // Both halves of the union in ListUserFilesWithShares are built here, since they must give the
    // same twelve columns in the order its scan reads them. The own form has no placeholder in
    // this part; the other form has one.
    return std::string(
               "SELECT f.id, f.email, f.name, f.ext, f.kind, f.size, COALESCE(f.content_type, ''), "
               "COALESCE(f.folder_id, 0), f.created_at, f.updated_at, "
               "(SELECT COUNT(*) FROM file_shares s WHERE s.file_id = f.id), ") +
           (own ? "0 "
                : "(SELECT COUNT(*) FROM file_shares s WHERE s.file_id = f.id AND s.shared_with = ? AND "
                  "s.can_edit <> 0) ") +
           "FROM user_files f ";
}

}  // namespace

files::Access FileShareAccess(sql::Pool& db, std::string_view viewer, int64_t fileID) {
    auto owner = fileOwner(db, fileID);
    if (!owner) return files::Access::None;
    // The owner is settled before file_shares is read, so no share row can lower an owner's
    // access.
    if (isOwnerAddress(*owner, viewer)) return files::accessOf(true, std::nullopt);
    auto row = db.queryRow("SELECT COALESCE(can_edit, FALSE) FROM file_shares WHERE file_id = ? AND shared_with = ?",
                           fileID, shareTarget(viewer));
    // No share row and a failed query end the same way: access is refused when it can't be proved.
    if (!row) return files::Access::None;
    auto edit = row->boolean(0);
    if (!edit) return files::Access::None;
    return files::accessOf(false, *edit);
}

Result<bool> DocHasShares(sql::Pool& db, int64_t fileID) {
    auto row = db.queryRow("SELECT COUNT(*) FROM file_shares WHERE file_id = ?", fileID);
    if (!row) return row.error();
    auto n = row->int64(0);
    if (!n) return n.error();
    // COUNT gives a row even when nothing matches, so an entry without shares arrives here as 0
    // and not as a no-row error.
    return *n > 0;
}

Result<std::vector<FileShare>> GetFileShares(sql::Pool& db, std::string_view caller, int64_t fileID) {
    auto owner = fileOwner(db, fileID);
    if (!owner) return owner.error();
    // Being a share target is not enough, even with the edit right: the list names the other
    // people on it.
    if (!isOwnerAddress(*owner, caller)) return notAuthorized();
    auto rows = db.query(
        "SELECT file_id, shared_with, COALESCE(can_edit, FALSE), created_at FROM file_shares WHERE file_id = ? "
        "ORDER BY shared_with ASC",
        fileID);
    if (!rows) return rows.error();
    std::vector<FileShare> out;
    Status st = rows->each([&](const sql::Rows& r) {
        FileShare s;
        std::optional<Time> created;
        if (Status rs = r.scan(s.FileID, s.SharedWith, s.CanEdit, created); !rs) return rs;
        // The optional lets a NULL created_at through the scan; it then reads as the default Time.
        s.CreatedAt = created.value_or(Time{});
        out.push_back(std::move(s));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Status SetFileShares(sql::Pool& db, int64_t fileID, std::string_view caller, const std::vector<FileShare>& shares) {
    return sql::withTx(db, [&](sql::Tx& tx) -> Status {
        auto owner = fileOwner(tx, fileID);
        if (!owner) return owner.error();
        if (!isOwnerAddress(*owner, caller)) return notAuthorized();
        // The old rows go first, so an empty list simply ends all sharing. Someone who stays on
        // the list gets a new row, not the old one updated. An error returned further down undoes
        // this delete too.
        auto cleared = tx.exec("DELETE FROM file_shares WHERE file_id = ?", fileID);
        if (!cleared) return cleared.error();
        std::set<std::string> written;
        for (const FileShare& s : shares) {
            std::string target = shareTarget(s.SharedWith);
            // The first mention of a target wins: " Ann " without the edit right followed by "ann"
            // with it stores one row, without the right.
            if (target.empty() || written.count(target)) continue;
            if (target == "*") return Error("wildcard sharing is not available for files");
            if (isOwnerAddress(*owner, target)) continue;
            // The target is already lower-cased, so only the stored address needs LOWER. foundRow
            // keeps a failed query (second) apart from an address nobody has (first).
            auto known = detail::foundRow(tx.queryRow("SELECT 1 FROM users WHERE LOWER(email) = ?", target));
            if (!known.second) return known.second;
            if (!known.first) return Error("unknown user: " + target);
            auto res = tx.exec("INSERT INTO file_shares (file_id, shared_with, can_edit) VALUES (?, ?, ?)", fileID,
                               target, s.CanEdit);
            if (!res) return res.error();
            written.insert(std::move(target));
        }
        return Status::Ok();
    });
}

Result<std::vector<UserFile>> ListUserFilesWithShares(sql::Pool& db, std::string_view viewer, int64_t folderID) {
    const std::string target = shareTarget(viewer);
    std::set<int64_t> folders;
    // Resolved before the listing query, so a failed folder lookup ends the call instead of giving
    // a listing with entries left out.
    if (folderID > 0) {
        auto below = folderDescendants(db, viewer, folderID);
        if (!below) return below.error();
        folders = std::move(*below);
    }
    // Own entries by the owner index, then others' entries through the viewer's share rows. The
    // folder set is applied below rather than as an IN list that a deep tree could make too long.
    const std::string ownFilter = folderID > 0 ? "AND f.folder_id IS NOT NULL AND f.folder_id <> 0"
                                               : "AND (f.folder_id IS NULL OR f.folder_id = 0)";
    // The arguments follow the placeholders from left to right: the owner test, the edit count in
    // the second half's columns, the share lookup, then the exclusion of own entries. The two
    // tests on f.email keep the halves apart, so UNION ALL needs no removal of duplicates.
    auto rows = db.query(listColumns(true) + "WHERE f.email = ? " + ownFilter + " UNION ALL " + listColumns(false) +
                             "WHERE f.id IN (SELECT s.file_id FROM file_shares s WHERE s.shared_with = ?) AND "
                             "f.email <> ?",
                         viewer, target, target, viewer);
    if (!rows) return rows.error();
    std::vector<UserFile> out;
    Status st = rows->each([&](const sql::Rows& r) {
        UserFile f;
        std::optional<Time> created, updated;
        int64_t shares = 0, editShares = 0;
        if (Status s = r.scan(f.ID, f.Email, f.Name, f.Ext, f.Kind, f.Size, f.ContentType, f.FolderID, created, updated,
                              shares, editShares);
            !s)
            return s;
        f.IsOwner = isOwnerAddress(f.Email, viewer);
        // Only own entries are held to the folder set, because another's folder_id belongs to that
        // person's tree. With the set {5, 7}, an own entry in folder 9 is dropped and a shared one
        // in 9 stays.
        if (folderID > 0 && f.IsOwner && !folders.count(f.FolderID)) return Status::Ok();
        f.CreatedAt = created.value_or(Time{});
        f.UpdatedAt = updated.value_or(Time{});
        f.Shared = shares > 0;
        // Own rows carry a literal 0 as editShares, so the owner's right has to come from IsOwner.
        f.CanEdit = f.IsOwner || editShares > 0;
        out.push_back(std::move(f));
        return Status::Ok();
    });
    if (!st) return st.error();
    // The engines write their time texts in more than one form, so order here, by time.
    std::sort(out.begin(), out.end(), [](const UserFile& a, const UserFile& b) {
        // Equal times fall back to the higher id, which keeps the order the same from one call to
        // the next.
        if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
        return a.ID > b.ID;
    });
    return out;
}

}  // namespace qv::store
