// Shares of the files area, the viewer's access by the files' rule (files/access.hpp) that every
// files route decides by, and the listing a viewer sees. Share targets are stored trimmed and
// lower-cased; the viewer's address is lower-cased before it is compared with them, so both
// engines agree.
//
// Errors: "not authorized" (kind Forbidden) for a caller who does not own the entry, "wildcard
// sharing is not available for files", "unknown user: <address>", the database's errors (its
// no-row error for a missing entry).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files/access.hpp"
#include "store/files/user_files.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

struct FileShare {
    int64_t FileID = 0;
    std::string SharedWith;
    bool CanEdit = false;
    Time CreatedAt{};
};

// The viewer's access to the entry; every failure (no such entry included) reads as None.
files::Access FileShareAccess(sql::Pool& db, std::string_view viewer, int64_t fileID);
// Whether the entry has at least one share; errors are returned, never read as "no".
Result<bool> DocHasShares(sql::Pool& db, int64_t fileID);

// The owner's view of the entry's shares, by target.
Result<std::vector<FileShare>> GetFileShares(sql::Pool& db, std::string_view caller, int64_t fileID);
// Transaction: replaces the whole list. Targets trimmed and lower-cased; empty ones, repeats and
// the owner's own address are skipped; "*" and an address without an account (looked up
// without regard to case) end it with their error and leave the old list in place.
Status SetFileShares(sql::Pool& db, int64_t fileID, std::string_view caller, const std::vector<FileShare>& shares);

// Without bodies, newest change first. folderID <= 0: the viewer's unfiled entries; otherwise
// the viewer's entries in that folder and every folder below it. Either way, every entry
// shared with the viewer. IsOwner, Shared and CanEdit are set for the viewer.
Result<std::vector<UserFile>> ListUserFilesWithShares(sql::Pool& db, std::string_view viewer, int64_t folderID);

}  // namespace qv::store
