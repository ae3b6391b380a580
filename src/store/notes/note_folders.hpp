// Each account's one folder tree, holding its notes and its files. Names are trimmed, at most
// 128 bytes, and unique in the whole tree without regard to letter case. Folders are never
// shared: notes and files shared with a viewer are not filed in the viewer's folders.
//
// Plain functions on the caller's pool; multi-statement changes run in one transaction. The
// store's own errors are the texts below (callers pass them on); ErrFolderNameExists (kind
// Duplicate) is told apart by IsFolderNameExists, "folder not found" by its kind NotFound. Anything else is the
// database's error unchanged.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

struct NoteFolder {
    int64_t ID = 0;
    std::string Email;
    std::string Name;
    int64_t ParentID = 0;   // 0: top level
    int64_t NoteCount = 0;  // the owner's notes filed directly in it
    int64_t FileCount = 0;  // the owner's files filed directly in it
    Time CreatedAt{};
};

struct FolderTreeEntry {
    NoteFolder Folder;
    std::vector<FolderTreeEntry> Children;  // by name
};

// "folder name already exists", kind Duplicate.
Error ErrFolderNameExists();
// "folder not found" (kind NotFound): no folder of the account has that id.
Error ErrFolderNotFound();
bool IsFolderNameExists(const Error& e);

// By name (as the database orders text).
Result<std::vector<NoteFolder>> GetNoteFolders(sql::Pool& db, std::string_view account);
// "folder name required", "folder name too long (max 128)", ErrFolderNameExists, "parent folder
// not found". Returns the new id.
Result<int64_t> CreateNoteFolder(sql::Pool& db, std::string_view account, std::string_view name, int64_t parentID);
// As create, and "folder not found". The folder's own name does not count as taken.
Status RenameNoteFolder(sql::Pool& db, std::string_view account, int64_t id, std::string_view name);
// Files the account's note in its folder (0: none). "folder not found" (kind NotFound), "not
// authorized" (another account's note), "note not found" (kind NoRows).
Status SetNoteFolder(sql::Pool& db, std::string_view account, int64_t noteID, int64_t folderID);
// "cannot move a folder into itself", "cannot move a folder into its own subfolder", "parent
// folder not found", "folder not found".
Status MoveNoteFolder(sql::Pool& db, std::string_view account, int64_t id, int64_t parentID);
// Transaction: the account's notes and files in the folder or below it lose their folder, and
// the folder goes with every folder below it. "folder not found" changes nothing.
Status DeleteNoteFolder(sql::Pool& db, std::string_view account, int64_t id);
// The same outcome, the subtree read before the transaction and removed by one IN list.
Status DeleteNoteFolderTree(sql::Pool& db, std::string_view account, int64_t id);

// The nested form of a GetNoteFolders list: every folder once, under its parent (a parent not
// in the list makes it top-level), each level in input order.
std::vector<FolderTreeEntry> BuildNoteFolderTree(const std::vector<NoteFolder>& folders);

// root and every folder of the account below it (root even when it is not the account's).
Result<std::set<int64_t>> folderDescendants(sql::Pool& db, std::string_view account, int64_t root);
// Whether the account has a folder with this id.
Result<bool> accountHasFolder(sql::Pool& db, std::string_view account, int64_t id);
// Whether a folder of the account other than `except` has this name, letter case ignored.
Result<bool> folderNameTaken(sql::Pool& db, std::string_view account, std::string_view name, int64_t except);
// A unique-key violation on either engine (kind Duplicate).
bool isDuplicateErr(const Error& e);

}  // namespace qv::store
