// FilesHandler: the files page, the standalone viewer of one entry, the JSON API under
// /api/files/ (list, upload, get, download, create, update, rename, delete, set-folder,
// convert, shares, set-shares, the sheet preview) and the edit-lease routes of shared
// documents. Every operation acts for auth::GetEmail of the request (the files routes take no
// delegation) and decides by the files store's access rule: no access reads as "File not
// found", read access on an edit route is 403 "Read-only: shared by the owner without edit
// rights", a non-owner on an owner route gets that route's own 403.
//
// Replies: the JSON operations return their reply (errors are {"error":…} through the plain
// error form); the pages, the download and the relay stream write theirs. The viewer page and
// the download answer errors as plain text. JSON bodies are read with a byte limit (413 {"error":"request body
// too large"} beyond it, and nothing else): 32 MiB for update, which carries workbooks, 1 MiB
// for the rest. An upload request is capped at 1 GiB by its route, each file at 100 MiB.
//
// Document bodies pass the document policy before they are stored; sheet bodies are data and
// stay as sent (an "xlsx" body must decode). Downloads go out as sandboxed attachments.
//
// Stateless after construction; any number of requests run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/handler.hpp"
#include "store/files/leases.hpp"
#include "store/files/sheet_ops.hpp"
#include "util/result.hpp"
#include "web/reply.hpp"
#include "web/shell.hpp"

namespace qv::sql {
class Pool;
}
namespace qv::http {
class Stream;
}
namespace qv::store {
class Handle;
struct UserFile;
}  // namespace qv::store
namespace qv::tmpl {
class Set;
}

namespace qv::web {

inline constexpr uint64_t kFileJSONBodyLimit = 1ull << 20;
inline constexpr uint64_t kFileUpdateBodyLimit = 32ull << 20;
inline constexpr uint64_t kFileUploadLimit = 104857600;
inline constexpr uint64_t kFileUploadRequestLimit = 1ull << 30;
inline constexpr int64_t kFilePreviewRows = 100;
inline constexpr int64_t kLeaseHeartbeatMs = 15000;
inline constexpr uint64_t kSheetRelayBodyLimit = 4ull << 20;

// What the sheets' co-editing relay needs of the node's fan-out hub (events::SheetHub), built
// by app/ from the environment object.
struct SheetRelayHooks {
    // Whether a relay stream may go on; an Error counts as no.
    using Check = std::function<Result<bool>()>;
    // Offers the stored commands to every stream of the file, as one "ops" event.
    std::function<void(int64_t fileID, std::vector<store::SheetOp> ops)> publishOps;
    // Serves the stream on `out` (started by the handler): backlog after `after`, hello, live
    // events and keep-alives, `check` at each keep-alive.
    std::function<void(std::shared_ptr<http::Stream> out, int64_t fileID, std::string address, int64_t after,
                       std::shared_ptr<sql::Pool> db, Check check)>
        openStream;
    // The re-check of the session that opened a stream, taken from the opening request.
    std::function<Check(const http::Request&)> session;
    size_t streamQueue = 68;  // frames a relay stream's queue holds
};

struct FilesDeps {
    std::shared_ptr<store::Handle> store;         // never null
    std::shared_ptr<const ShellTemplates> shell;  // never null
    ShellDeps shellDeps;
    std::shared_ptr<const tmpl::Set> viewer;  // pages/file.html; null: the viewer answers 500
    std::string attachmentDir;                // uploads go to its user_files folder
    std::chrono::seconds leaseLifetime = store::kLeaseLifetime;
    SheetRelayHooks relay;  // unset: the relay routes answer 503
};

class FilesHandler {
public:
    explicit FilesHandler(FilesDeps deps);

    Result<Reply> Page(http::Request& r) const;                      // /files
    Result<Reply> ViewerPage(http::Request& r) const;                // /files/view?id=
    Result<Reply> List(http::Request& r) const;                      // /api/files/list?folder=
    Result<Reply> Upload(http::Request& r) const;                    // /api/files/upload
    Result<Reply> Get(http::Request& r) const;                       // /api/files/get?id=
    void Download(http::Request& r, http::ResponseWriter& w) const;  // /api/files/download/<id>
    Result<Reply> Create(http::Request& r) const;                    // /api/files/create
    Result<Reply> Update(http::Request& r) const;                    // /api/files/update
    Result<Reply> Rename(http::Request& r) const;                    // /api/files/rename
    Result<Reply> Delete(http::Request& r) const;                    // /api/files/delete
    Result<Reply> SetFolder(http::Request& r) const;                 // /api/files/set-folder
    Result<Reply> Convert(http::Request& r) const;                   // /api/files/convert
    Result<Reply> Shares(http::Request& r) const;                    // /api/files/shares?id=
    Result<Reply> SetShares(http::Request& r) const;                 // /api/files/set-shares
    // A sheet's body as a read-only table of at most kFilePreviewRows rows; a body that does not
    // decode or open gives the empty table.
    Result<Reply> FileSheetPreview(http::Request& r) const;  // /api/files/preview?id=

    Result<Reply> LeaseState(http::Request& r) const;    // /api/files/lease?id=
    Result<Reply> LeaseAcquire(http::Request& r) const;  // /api/files/lease-acquire?id= (PUT)
    Result<Reply> LeaseRelease(http::Request& r) const;  // /api/files/lease-release

    // The co-editing relay of shared sheets: editors post the engine's commands, which are
    // numbered per file, stored (a post all or none) and passed on to every open stream of the
    // file; any reader may hold a stream. Bounds: a body of kSheetRelayBodyLimit, a command
    // name of 128 characters (400 "Invalid request"), parameters of 65,536 bytes (413 "Command
    // too large"); a refused post stores nothing.
    Result<Reply> SheetRelayPost(http::Request& r) const;                    // /api/files/relay
    void SheetRelayStream(http::Request& r, http::ResponseWriter& w) const;  // /api/files/relay/stream?id=&after=

private:
    std::shared_ptr<sql::Pool> db() const;
    // The save route's lease check: none when the save may go on, else its refusal.
    std::optional<Reply> docLeaseRefusal(sql::Pool& db, const std::string& email, const store::UserFile& f) const;

    FilesDeps deps_;
};

}  // namespace qv::web
