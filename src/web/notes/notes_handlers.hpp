// NotesHandler: the notes page, the JSON operations on notes, their versions, shares and labels,
// pasted images, and the folder tree the notes share with the files area. Every operation acts
// for auth::GetEmail of the request (the notes routes take no delegation).
//
// Replies: errors are {"error":…} through the plain error writer (the page and image serving
// answer plain text); successes are JSON, some without a JSON content type as the page scripts
// have always read them. JSON bodies are read with a byte limit (413 {"error":"request body too
// large"} beyond it): 32 MiB for create and update, which carry workbooks, 1 MiB for shares,
// 64 KiB for the rest.
//
// Note bodies pass the note policy before they are stored, sheet bodies never do (they are data,
// not HTML); titles pass the title policy. Pasted images are served to their uploader alone,
// inline only as PNG, JPEG, GIF or WebP, anything else as a sandboxed attachment.
//
// Stateless after construction; any number of requests run at once.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "http/handler.hpp"
#include "util/result.hpp"
#include "web/reply.hpp"
#include "web/shell.hpp"

namespace qv::sql {
class Pool;
}
namespace qv::http {
struct FilePart;
}
namespace qv::store {
class Handle;
}

namespace qv::web {

inline constexpr uint64_t kNoteBodyLimit = 32ull << 20;
inline constexpr uint64_t kNoteSharesBodyLimit = 1ull << 20;
inline constexpr uint64_t kNoteFormBodyLimit = 64ull << 10;
// A pasted image's request: larger ones are refused as "Invalid upload (max 32MB)".
inline constexpr uint64_t kNoteImageUploadLimit = 32ull << 20;
// What the image route lets arrive, so that an upload somewhat over the limit gets its own answer.
inline constexpr uint64_t kNoteImageRouteBodyLimit = 48ull << 20;

inline constexpr int64_t kNoteSheetPreviewRows = 200;
// A version shown in the history dialog.
inline constexpr int64_t kNoteVersionPreviewRows = 25;
// One imported file, exactly this size passing; the whole import request is capped apart.
inline constexpr uint64_t kNoteImportFileLimit = 32ull << 20;
inline constexpr uint64_t kNoteImportRequestLimit = 256ull << 20;

struct NotesDeps {
    std::shared_ptr<store::Handle> store;         // never null
    std::shared_ptr<const ShellTemplates> shell;  // never null
    ShellDeps shellDeps;
};

class NotesHandler {
public:
    explicit NotesHandler(NotesDeps deps);

    Result<Reply> Page(http::Request& r) const;    // /notes?label=&q=&folder=
    Result<Reply> Create(http::Request& r) const;  // /api/notes/create?folder_id=
    Result<Reply> Get(http::Request& r) const;     // /api/notes/get?id=
    // The sheet note's body as a read-only table of at most kNoteSheetPreviewRows rows, or with
    // `version` one of its versions (kNoteVersionPreviewRows rows; 404 "Version not found"); a
    // body that does not decode or open gives the "Sheet preview unavailable" fragment.
    Result<Reply> SheetPreview(http::Request& r) const;    // /api/notes/sheet-preview?id=&version=
    Result<Reply> Update(http::Request& r) const;          // /api/notes/update
    Result<Reply> Delete(http::Request& r) const;          // /api/notes/delete?id=
    Result<Reply> Versions(http::Request& r) const;        // /api/notes/versions?id=
    Result<Reply> RestoreVersion(http::Request& r) const;  // /api/notes/restore-version
    Result<Reply> Shares(http::Request& r) const;          // /api/notes/shares?id=
    Result<Reply> SetShares(http::Request& r) const;       // /api/notes/set-shares
    Result<Reply> CreateLabel(http::Request& r) const;     // /api/notes/labels/create
    Result<Reply> DeleteLabel(http::Request& r) const;     // /api/notes/labels/delete?id=
    Result<Reply> UploadImage(http::Request& r) const;     // /api/notes/image
    Result<Reply> ServeImage(http::Request& r) const;      // /api/notes/image/<id>
    // Each file part "files" becomes a note (.md .markdown .txt .docx) or a sheet note (.csv
    // .xlsx) in the caller's folder `folder_id` (form value or query; 0 none), with one outcome
    // per file in request order: a bad file does not stop the others, notes made stay. Whole
    // request errors: 401 "Not signed in", 400 "Invalid upload (max 32MB per file)", "Folder not
    // found", "No files".
    Result<Reply> ImportFiles(http::Request& r) const;  // /api/notes/import

    Result<Reply> FoldersList(http::Request& r) const;        // /api/notes/folders
    Result<Reply> FoldersCreate(http::Request& r) const;      // /api/notes/folders/create
    Result<Reply> FoldersRename(http::Request& r) const;      // /api/notes/folders/rename
    Result<Reply> FoldersDelete(http::Request& r) const;      // /api/notes/folders/delete
    Result<Reply> NoteSetFolder(http::Request& r) const;      // /api/notes/set-folder
    Result<Reply> FoldersTree(http::Request& r) const;        // /api/notes/folders/tree
    Result<Reply> FoldersMove(http::Request& r) const;        // /api/notes/folders/move
    Result<Reply> FoldersDeleteTree(http::Request& r) const;  // /api/notes/folders/delete-tree

private:
    std::shared_ptr<sql::Pool> db() const;
    nlohmann::ordered_json importOne(sql::Pool& pool, const std::string& email, const http::FilePart& part,
                                     int64_t folder) const;

    NotesDeps deps_;
};

// A label name's slug: trimmed, lower-cased, ASCII letters and digits kept, spaces and "_" as
// "-", everything else dropped; "label" when nothing is left.
std::string noteSlugify(std::string_view name);

}  // namespace qv::web
