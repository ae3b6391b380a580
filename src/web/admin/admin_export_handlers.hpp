// Mailbox exports and seeding on the admin console (/api/admin/export-mailbox, export-status,
// export-download, seed-upload, seed-account, seed-status) and the public one-time download
// link (/download/<token>).
//
// The admin endpoints answer only a signed-in administrator; export-mailbox and seed-account
// are refused with 503 while the maintenance flag is set (read once, at the start). Exports and
// seeds run on the environment's task group; nothing waits for them. Archives and uploads are
// whole mailboxes: they are written 0600 inside the exports folder (0700), a seed reads only a
// file that lies inside that folder by real path, and a download link is found by the SHA-256
// of its token alone. Unknown tokens are rate-limited per client address. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "admin/exports.hpp"
#include "admin/seeds.hpp"
#include "http/handler.hpp"
#include "web/reply.hpp"

namespace qv::store {
class Handle;
class MaintenanceFlag;
}  // namespace qv::store
namespace qv::util {
class TaskGroup;
}
namespace qv::admin {
class DownloadAttemptLimiter;
}  // namespace qv::admin

namespace qv::web {

struct AdminExportDeps {
    admin::ExportJobDeps jobs;                            // store, cfg, sender, clock, zone, exportsDir
    std::shared_ptr<store::MaintenanceFlag> maintenance;  // never null
    std::shared_ptr<util::TaskGroup> tasks;               // runs exports and seeds; never null
    admin::ServerReader readServer;  // a seed target's own IMAP server (admin/target_server.hpp); never empty
};

// The largest seed upload: archives of several GiB are whole mailboxes, streamed to disk.
inline constexpr uint64_t kMaxSeedUploadBytes = uint64_t{32} << 30;

class AdminExportHandler {
public:
    explicit AdminExportHandler(AdminExportDeps deps);
    ~AdminExportHandler();

    Result<Reply> ExportMailbox(http::Request& r) const;
    Result<Reply> ExportStatus(http::Request& r) const;
    Result<Reply> UploadSeedFile(http::Request& r) const;
    Result<Reply> SeedAccount(http::Request& r) const;
    Result<Reply> SeedStatus(http::Request& r) const;
    // An archive streams from its file: the downloads write to the response themselves.
    void AdminDownload(http::Request& r, http::ResponseWriter& w) const;
    void DownloadFile(http::Request& r, http::ResponseWriter& w) const;

private:
    AdminExportDeps deps_;
    std::shared_ptr<admin::SeedRegistry> seeds_;
    std::shared_ptr<admin::DownloadAttemptLimiter> limiter_;
};

// Whether `path` names an existing regular file inside `dir`, both resolved to their real
// paths (links followed) and compared element by element; the resolved file path when so.
std::optional<std::string> resolveInside(const std::string& dir, const std::string& path);

}  // namespace qv::web
