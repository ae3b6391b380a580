/*
 * Keeps the entries of the files area: uploads, whose bytes lie on disk under their SHA-256, and
 * docs and sheets, whose text lies in the row's body column. An upload is streamed into a
 * temporary file and digested at the same time, then its row is inserted and the file renamed into
 * place within one transaction. Readers fetch a UserFile first and pass it to OpenUserFileContent
 * or ReadUserFileContent for the stored bytes. Updates share matchedOrNotFound, which tells an
 * unchanged row from a missing one.
 */
#include "store/files/user_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "sql/tx.hpp"
#include "store/column_text.hpp"
#include "store/exec_status.hpp"
#include "store/notes/note_folders.hpp"
#include "util/crypto.hpp"
#include "util/owner_only_folder.hpp"
#include "util/text.hpp"

namespace qv::store {

namespace {

// One MiB, the upper bound of the buffer an upload holds in memory, whatever its size.
constexpr size_t kCopyChunk = 1 << 20;

// Callers write 0 for "in no folder" while the table holds NULL; the SELECT lists below turn NULL
// back into 0.
std::optional<int64_t> folderValue(int64_t id) { return id == 0 ? std::nullopt : std::optional<int64_t>(id); }

// ENOENT gets its own kind, so callers can tell an absent file from other failures without reading
// the text.
Error errnoError(std::string_view context, int err) {
    return Error(std::string(context) + ": " + std::strerror(err),
                 err == ENOENT ? ErrorKind::NotFound : ErrorKind::None);
}

// Closes the descriptor and removes the temporary file unless it was renamed into place.
class TempFile {
public:
    // O_EXCL refuses a name that already exists, so two uploads never write into one file. A
    // failed open doesn't throw: it shows as a negative fd(), which must be checked before
    // writing.
    explicit TempFile(std::string path) : path_(std::move(path)) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    Status writeAll(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return errnoError("write file", errno);
            }
            // write may take fewer bytes than offered, so only the part it took is dropped and the
            // loop offers the rest.
            data.remove_prefix(static_cast<size_t>(n));
        }
        return Status::Ok();
    }
    // Flushes and closes, then moves the file to `target`.
    Status commit(const std::string& target) {
        if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
            fd_ = -1;
            return errnoError("write file", errno);
        }
        fd_ = -1;
        // Both names lie in the same folder, so this is a change of name and not a copy. It comes
        // after the flush, so the final name isn't given to bytes that are still on their way to
        // disk.
        if (::rename(path_.c_str(), target.c_str()) != 0) return errnoError("write file", errno);
        kept_ = true;
        return Status::Ok();
    }

private:
    std::string path_;
    int fd_ = -1;
    bool kept_ = false;
};

// An upload written and digested under a temporary name, not yet in place.
struct StagedUpload {
    // Held by pointer so that the upload can be moved out of stageUpload while the descriptor
    // keeps a single owner, whose destructor cleans up once.
    std::unique_ptr<TempFile> tmp;
    std::string path;  // <hash>[.ext]
    std::string hash;
    // Moves the file to `path` unless one of that name is already there (the same content).
    Status place() {
        struct stat sb {};
        // When the content is already stored, the temporary file is left to its destructor, which
        // removes it. Two uploads of the same bytes may both find nothing here; the later rename
        // then replaces the file with an equal one.
        if (::stat(path.c_str(), &sb) == 0) return Status::Ok();
        // Only a file that is truly absent is written: any other failure to look fails the upload.
        if (errno != ENOENT) return errnoError("stat file", errno);
        return tmp->commit(path);
    }
};

// Streams the source into a temporary file of the folder while digesting it.
Result<StagedUpload> stageUpload(const std::string& dir, std::string_view ext, const UploadSource& content) {
    // Other accounts on the machine must not read people's files: a folder that cannot be made
    // owner-only takes no upload.
    if (Status st = makeOwnerOnlyFolder(dir, {.createParents = true, .followLink = true}); !st)
        return st.error().wrap("create storage dir");

    auto tmp = std::make_unique<TempFile>(dir + "/.upload-" + crypto::randomHex(8) + ".tmp");
    if (tmp->fd() < 0) return errnoError("write file", errno);
    crypto::Sha256Stream hash;
    // Sized to the source within limits: 10 bytes get a buffer of 10, 5 MiB get 1 MiB, and an
    // empty source gets 1 byte that the loop never uses.
    std::string buf(static_cast<size_t>(std::min<uint64_t>(kCopyChunk, std::max<uint64_t>(content.size, 1))), '\0');
    uint64_t offset = 0;
    while (offset < content.size) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), content.size - offset));
        auto got = content.readAt(offset, buf.data(), want);
        if (!got) return got.error().wrap("read upload");
        // A source that ends before its stated size fails the upload. Without this the offset
        // would stop moving and the loop would not end.
        if (*got == 0) return Error("read upload: unexpected end of data");
        // readAt may deliver less than was asked for, so the digest, the write and the offset all
        // go by *got and not by want.
        const std::string_view piece(buf.data(), *got);
        hash.update(piece);
        if (Status st = tmp->writeAll(piece); !st) return st.error();
        // Start writing this piece out now, so the flush before the rename has little left to wait for.
        (void)::sync_file_range(tmp->fd(), static_cast<off_t>(offset), static_cast<off_t>(*got), SYNC_FILE_RANGE_WRITE);
        offset += *got;
    }
    std::string hex = hash.finishHex();
    // The extension is part of the name, so the same bytes uploaded as "txt" and as "md" are
    // stored as two files.
    std::string path = dir + "/" + hex + (ext.empty() ? "" : "." + std::string(ext));
    return StagedUpload{std::move(tmp), std::move(path), std::move(hex)};
}

constexpr const char* kColumnsWithBody =
    "SELECT id, email, name, ext, kind, size, COALESCE(content_type, ''), COALESCE(folder_id, 0), "
    "COALESCE(body, ''), COALESCE(storage_path, ''), created_at, updated_at FROM user_files ";
// The empty literal stands in the body's place, so both column lists have the same twelve
// positions and readEntry can scan either.
constexpr const char* kColumnsNoBody =
    "SELECT id, email, name, ext, kind, size, COALESCE(content_type, ''), COALESCE(folder_id, 0), "
    "'', COALESCE(storage_path, ''), created_at, updated_at FROM user_files ";

Result<UserFile> readEntry(const Result<sql::Row>& row) {
    // Only the no-row error becomes "file not found"; a database failure keeps its own error, so
    // an outage doesn't look like a deleted file.
    if (!row) return row.error().is(sql::kNoRows) ? ErrFileNotFound() : row.error();
    UserFile f;
    std::optional<Time> created, updated;
    if (Status st = row->scan(f.ID, f.Email, f.Name, f.Ext, f.Kind, f.Size, f.ContentType, f.FolderID, f.Body,
                              f.StoragePath, created, updated);
        !st)
        return st.error();
    f.CreatedAt = created.value_or(Time{});
    f.UpdatedAt = updated.value_or(Time{});
    return f;
}

// After an UPDATE that changed no row: found when a row matches `where` (MariaDB counts only
// changed rows, so an unchanged value must not read as missing).
Status matchedOrNotFound(sql::Pool& db, const Result<sql::ExecResult>& res, const std::string& where,
                         std::span<const sql::Value> args) {
    if (!res) return res.error();
    if (res->rowsAffected > 0) return Status::Ok();
    // `where` and its arguments must select the same rows as the UPDATE did, or the answer would
    // be about another entry.
    auto [found, st] = detail::foundRow(db.queryRowArgs("SELECT 1 FROM user_files WHERE " + where, args));
    if (!st) return st;
    return found ? Status::Ok() : Status(ErrFileNotFound());
}

}  // namespace

Error ErrFileNotFound() { return Error("file not found", ErrorKind::NotFound); }

// The source keeps a view and not a copy, so the bytes must outlive it.
UploadSource memorySource(std::string_view bytes) {
    return UploadSource{bytes.size(), [bytes](uint64_t offset, char* out, size_t n) -> Result<size_t> {
                            if (offset >= bytes.size()) return size_t{0};
                            // Cuts the last read to what is left: with 10 bytes, offset 8 and n =
                            // 4, two bytes are copied.
                            const size_t take = std::min<size_t>(n, bytes.size() - static_cast<size_t>(offset));
                            std::memcpy(out, bytes.data() + offset, take);
                            return take;
                        }};
}

SplitName splitUploadName(std::string_view filename) {
    SplitName out;
    const std::string_view whole = filename;
    const size_t slash = filename.rfind('/');
    const size_t dot = filename.rfind('.');
    // A dot counts only after the last slash, so "v1.2/readme" has no extension. "archive.tar.GZ"
    // splits at its last dot into "archive.tar" and "gz".
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        std::string ext = text::toLower(filename.substr(dot + 1));
        // Wider than the column: no extension, and the whole text stays in the name.
        if (ext.size() <= kFileExtChars) {
            out.ext = std::move(ext);
            filename = filename.substr(0, dot);
        }
    }
    // ".profile": the extension is "profile" and the whole file name stays the name.
    out.name = cutChars(filename.empty() ? whole : filename, kFileNameChars);
    return out;
}

Result<int64_t> CreateUserFileUpload(sql::Pool& db, std::string_view attachmentDir, std::string_view owner,
                                     std::string_view filename, std::string_view contentType, int64_t folderID,
                                     const UploadSource& content) {
    const SplitName split = splitUploadName(filename);
    // Staged before the transaction opens, so a slow upload doesn't hold the database while its
    // bytes arrive. On an error from here on, the temporary file goes away with `staged`.
    auto staged = stageUpload(std::string(attachmentDir) + "/user_files", split.ext, content);
    if (!staged) return staged.error();
    // The row first, the file put in place inside its transaction: a refused row (a store closed
    // to writes during a switch) leaves no file behind, and no row is seen without its file.
    return sql::withTx(db, [&](sql::Tx& tx) -> Result<int64_t> {
        auto res = tx.exec(
            "INSERT INTO user_files (email, name, ext, kind, content_type, size, storage_path, content_hash, "
            "folder_id) VALUES (?, ?, ?, 'file', ?, ?, ?, ?, ?)",
            owner, split.name, split.ext, std::string(text::truncateUTF8(contentType, 255)),
            static_cast<int64_t>(content.size), staged->path, staged->hash, folderValue(folderID));
        if (!res) return res.error();
        // Returning the error from inside the transaction takes the row back as well, so a failed
        // rename leaves no entry pointing at nothing.
        if (Status st = staged->place(); !st) return st.error();
        return res->lastInsertId;
    });
}

Result<int64_t> CreateUserFileDoc(sql::Pool& db, std::string_view owner, std::string_view name, std::string_view kind,
                                  std::string_view body, int64_t folderID) {
    if (kind != "doc" && kind != "sheet") return Error("kind must be doc or sheet");
    const bool doc = kind == "doc";
    const std::string ext = doc ? "qvdoc" : "qvsheet";
    std::string clean = text::trimSpace(name);
    // The extension has its own column, so a typed one is taken off: "plan.qvdoc" has 10
    // characters, and less 5 and the dot it becomes "plan". A bare ".qvdoc" ends up empty and gets
    // the default name below, which is why that test comes second.
    if (clean.ends_with("." + ext)) clean.resize(clean.size() - ext.size() - 1);
    if (clean.empty()) clean = doc ? "Untitled document" : "Untitled sheet";
    // The empty storage_path marks an entry without a file on disk; size is the body's length in
    // bytes.
    auto res = db.exec(
        "INSERT INTO user_files (email, name, ext, kind, content_type, size, storage_path, content_hash, body, "
        "folder_id) VALUES (?, ?, ?, ?, ?, ?, '', '', ?, ?)",
        owner, cutChars(clean, kFileNameChars), ext, std::string(kind), doc ? "text/markdown" : "text/csv",
        static_cast<int64_t>(body.size()), body, folderValue(folderID));
    if (!res) return res.error();
    return res->lastInsertId;
}

// The owner is part of the condition, so another person's entry gives the same "file not found" as
// a missing one.
Result<UserFile> GetUserFile(sql::Pool& db, std::string_view owner, int64_t id) {
    return readEntry(db.queryRow(std::string(kColumnsWithBody) + "WHERE id = ? AND email = ?", id, owner));
}

// No owner is checked here, so the caller must have settled the viewer's access first, for
// instance with FileShareAccess.
Result<UserFile> GetUserFileAnyOwner(sql::Pool& db, int64_t id) {
    return readEntry(db.queryRow(std::string(kColumnsWithBody) + "WHERE id = ?", id));
}

// Body comes back empty even for a doc or sheet, so the result must not be used as the document's
// text or saved back. As above, access is the caller's to check.
Result<UserFile> GetUserFileViewer(sql::Pool& db, int64_t id) {
    return readEntry(db.queryRow(std::string(kColumnsNoBody) + "WHERE id = ?", id));
}

// On success the descriptor belongs to the caller, who must close it. Docs and sheets have no
// storage path and are refused before any open.
Result<int> OpenUserFileContent(const UserFile& f) {
    if (f.StoragePath.empty()) return Error("no stored content");
    const int fd = ::open(f.StoragePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return Error("file content missing", ErrorKind::NotFound);
        return errnoError("read file", errno);
    }
    return fd;
}

Result<std::string> ReadUserFileContent(const UserFile& f) {
    auto opened = OpenUserFileContent(f);
    if (!opened) return opened.error();
    const int fd = *opened;
    std::string out;
    struct stat sb {};
    // The size is only a hint for the reservation: the loop reads to the end of the file, so a
    // failed fstat costs some reallocation and no data.
    if (::fstat(fd, &sb) == 0 && sb.st_size > 0) out.reserve(static_cast<size_t>(sb.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may set errno itself.
            const int err = errno;
            ::close(fd);
            return Error(std::string("read file: ") + std::strerror(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// The condition on kind keeps this away from uploads, whose size describes the file on disk: the
// id of an upload reads as not found. Body and size change together so that the listing shows the
// new length.
Status UpdateUserFileDocAnyOwner(sql::Pool& db, int64_t id, std::string_view body) {
    auto res = db.exec(
        "UPDATE user_files SET body = ?, size = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND kind IN ('doc', "
        "'sheet')",
        body, static_cast<int64_t>(body.size()), id);
    const std::array<sql::Value, 1> args{sql::Value(id)};
    return matchedOrNotFound(db, res, "id = ? AND kind IN ('doc', 'sheet')", args);
}

Status RenameUserFile(sql::Pool& db, std::string_view owner, int64_t id, std::string_view name) {
    // Trimmed before it is cut, so leading spaces don't use up the allowed length, and a name of
    // spaces alone is refused below. Only the name column changes; the extension and the
    // hash-named file stay as they are.
    const std::string clean = cutChars(text::trimSpace(name), kFileNameChars);
    if (clean.empty()) return Error("name required");
    auto res = db.exec("UPDATE user_files SET name = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND email = ?",
                       clean, id, owner);
    const std::array<sql::Value, 2> args{sql::Value(id), sql::Value(owner)};
    return matchedOrNotFound(db, res, "id = ? AND email = ?", args);
}

// Only the row is removed. The stored file stays, since another row with the same content and
// extension can point to the same path. A delete counts the rows it matched, so zero means not
// found without a second query.
Status DeleteUserFile(sql::Pool& db, std::string_view owner, int64_t id) {
    auto res = db.exec("DELETE FROM user_files WHERE id = ? AND email = ?", id, owner);
    if (!res) return res.error();
    return res->rowsAffected > 0 ? Status::Ok() : Status(ErrFileNotFound());
}

Status SetUserFileFolder(sql::Pool& db, std::string_view owner, int64_t id, int64_t folderID) {
    // Folder 0 takes the entry out of its folder and needs no lookup. Any other id must be a
    // folder of this owner, so an entry can't be filed into someone else's tree.
    if (folderID != 0) {
        auto known = accountHasFolder(db, owner, folderID);
        if (!known) return known.error();
        if (!*known) return Error("folder not found", ErrorKind::NoRows);
    }
    // Setting updated_at to itself keeps the old time, so filing an entry doesn't move it to the
    // top of a listing ordered by last change. Filing it where it already lies then changes
    // nothing in the row, a case matchedOrNotFound still reports as success.
    auto res = db.exec("UPDATE user_files SET folder_id = ?, updated_at = updated_at WHERE id = ? AND email = ?",
                       folderValue(folderID), id, owner);
    const std::array<sql::Value, 2> args{sql::Value(id), sql::Value(owner)};
    return matchedOrNotFound(db, res, "id = ? AND email = ?", args);
}

}  // namespace qv::store
