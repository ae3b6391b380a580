// The files area's entries: uploads (kind "file", bytes on disk under <attachments>/user_files,
// named by their SHA-256 and shared by identical uploads with the same extension), documents
// ("doc") and spreadsheets ("sheet") whose content is the row's body. Plain functions on the
// caller's pool; the schema makes user_files at start.
//
// Errors: ErrFileNotFound ("file not found", kind NotFound) when no row matches (an update that
// matches its row but changes nothing counts as found); the store's own texts "name required",
// "folder not found", "kind must be doc or sheet"; disk failures of uploads wrapped as
// "create storage dir: …", "stat file: …" or "write file: …" (no row is inserted then); the
// database's errors as they come. Names are cut to 512 characters and an extension over 32
// characters counts as none, the MariaDB column widths, so both engines store the same.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

struct UserFile {
    int64_t ID = 0;
    std::string Email;  // owner
    std::string Name;
    std::string Ext;
    std::string Kind;  // "file", "doc" or "sheet"
    int64_t Size = 0;
    std::string ContentType;
    int64_t FolderID = 0;  // 0: no folder
    std::string Body;      // documents and sheets, by the lookups that read it
    std::string StoragePath;
    bool IsOwner = false;  // viewer-relative: set by the listing and the API
    bool Shared = false;   // the listing only
    bool CanEdit = false;  // viewer-relative
    Time CreatedAt{};
    Time UpdatedAt{};
};

inline constexpr size_t kFileNameChars = 512;
inline constexpr size_t kFileExtChars = 32;

// "file not found", kind NotFound.
Error ErrFileNotFound();

// The bytes of an upload, read in pieces from wherever the request keeps them (an owner-only
// temporary file for large bodies), so an upload is never copied whole into memory.
struct UploadSource {
    uint64_t size = 0;
    // Up to n bytes at offset; fewer only at the end.
    std::function<Result<size_t>(uint64_t offset, char* out, size_t n)> readAt;
};
// A source over bytes the caller keeps alive.
UploadSource memorySource(std::string_view bytes);

// Splits an uploaded file name: the extension after the last "." of the last "/"-separated
// segment, lower-cased (none when longer than kFileExtChars); the name without ".ext", or the
// whole name when that leaves nothing. The name is cut to kFileNameChars.
struct SplitName {
    std::string name;
    std::string ext;
};
SplitName splitUploadName(std::string_view filename);

// Digests the bytes into a temporary file (mode 0600 in a 0700 folder), then inserts the row and,
// in its transaction, renames the file into place (an existing file of the same name is trusted
// as the same content): a refused row leaves no file. folderID 0: none; not checked against the owner's folders.
Result<int64_t> CreateUserFileUpload(sql::Pool& db, std::string_view attachmentDir, std::string_view owner,
                                     std::string_view filename, std::string_view contentType, int64_t folderID,
                                     const UploadSource& content);
// kind "doc" or "sheet"; the name trimmed, one trailing ".qvdoc"/".qvsheet" removed, empty →
// "Untitled document"/"Untitled sheet".
Result<int64_t> CreateUserFileDoc(sql::Pool& db, std::string_view owner, std::string_view name, std::string_view kind,
                                  std::string_view body, int64_t folderID);

// By id and owner (the database's comparison of text); with body and storage path.
Result<UserFile> GetUserFile(sql::Pool& db, std::string_view owner, int64_t id);
// By id alone (callers check access first); with body and storage path.
Result<UserFile> GetUserFileAnyOwner(sql::Pool& db, int64_t id);
// By id alone, without the body.
Result<UserFile> GetUserFileViewer(sql::Pool& db, int64_t id);

// The stored bytes. "no stored content" for an entry without a storage path; a missing file
// gives kind NotFound ("file content missing"), other failures "read file: …".
Result<std::string> ReadUserFileContent(const UserFile& f);
// The stored file opened read-only, for sending it without holding it in memory; the caller
// owns the descriptor. Errors as ReadUserFileContent's.
Result<int> OpenUserFileContent(const UserFile& f);

// Body, size and updated_at of a document or sheet; ErrFileNotFound for an upload or no row.
Status UpdateUserFileDocAnyOwner(sql::Pool& db, int64_t id, std::string_view body);
Status RenameUserFile(sql::Pool& db, std::string_view owner, int64_t id, std::string_view name);
Status DeleteUserFile(sql::Pool& db, std::string_view owner, int64_t id);
// folderID 0 takes the entry out of its folder; another account's folder is "folder not found"
// (kind NoRows), an unknown entry "file not found" (kind NotFound).
Status SetUserFileFolder(sql::Pool& db, std::string_view owner, int64_t id, int64_t folderID);

}  // namespace qv::store
