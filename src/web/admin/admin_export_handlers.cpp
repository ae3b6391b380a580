/*
 * Serves mailbox exports, seeding from an archive, and the downloads of finished archives. Exports
 * and seeds are checked in the request, then queued as background tasks; the reply only says that
 * work has started, and the status endpoints report on it later. An uploaded file is stored in the
 * exports folder and its path returned, which a seed request can then name as its source. Both
 * downloads open the archive first and hand the descriptor to one shared sender. The seed registry
 * is shared by requests and running tasks and holds one claim per account, which must be given
 * back when queuing fails.
 */
#include "web/admin/admin_export_handlers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "admin/archive/archive.hpp"
#include "admin/archive/file_ops.hpp"
#include "admin/download_limiter.hpp"
#include "admin/export_files.hpp"
#include "admin/seeds.hpp"
#include "http/file_stream.hpp"
#include "http/multipart.hpp"
#include "http/ranges.hpp"
#include "http/reply.hpp"
#include "store/accounts.hpp"
#include "store/backups.hpp"
#include "store/handle.hpp"
#include "store/maintenance.hpp"
#include "util/content_disposition.hpp"
#include "util/log.hpp"
#include "util/task_group.hpp"
#include "util/text.hpp"
#include "web/records_json.hpp"
#include "web/request_kit.hpp"
#include "web/routes.hpp"

namespace qv::web {

namespace {

constexpr std::string_view kMaintenanceText = "maintenance in progress — try again when the database switch finishes";
constexpr std::string_view kNotFoundText = "404 page not found";
constexpr std::string_view kGoneFileText = admin::kExportGoneText;
// A seed request is a small JSON object.
constexpr uint64_t kSeedBodyLimit = 1 << 20;
// Uploads are copied to their file in pieces of this size.
constexpr size_t kCopyChunk = 1 << 20;

// A blank parameter yields an empty text, which ExportStatus takes as a request for recent exports
// of all accounts, while ExportMailbox and SeedStatus refuse it.
std::string exportTarget(const http::Request& r) { return text::toLower(text::trimSpace(r.query().get("email"))); }

// The host part of "ip:port" ("[v6]:port" too); the whole text when it has no port.
std::string clientIP(std::string_view remote) {
    if (!remote.empty() && remote.front() == '[') {
        const size_t end = remote.find(']');
        if (end != std::string_view::npos) return std::string(remote.substr(1, end - 1));
    }
    const size_t colon = remote.rfind(':');
    if (colon == std::string_view::npos || remote.find(':') != colon) return std::string(remote);
    return std::string(remote.substr(0, colon));
}

// Sends the archive of `record`, already opened as `fd`: one byte range at most, HEAD with
// the headers alone.
void sendArchive(const http::Request& r, http::ResponseWriter& w, int fd, const store::Backup& record) {
    // The descriptor belongs to this function from here on: the two early returns close it
    // themselves, and the last line passes it to the streaming call. Callers must not use it
    // afterwards.
    struct stat info {};
    const uint64_t size = ::fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    w.header().set("Content-Type", "application/vnd.sqlite3");
    w.header().set("Content-Disposition",
                   text::contentDisposition("attachment", std::filesystem::path(record.FilePath).filename().string()));
    w.header().set("Accept-Ranges", "bytes");
    w.header().set("X-Content-Type-Options", "nosniff");
    uint64_t offset = 0, length = size;
    std::vector<http::ByteRange> ranges;
    // Only NoOverlap is refused. A single range narrows offset and length; other results, several
    // ranges included, leave them at the whole file.
    const auto parsed = http::parseRange(r.headers.get("Range"), size, ranges);
    if (parsed == http::RangeResult::NoOverlap) {
        ::close(fd);
        w.header().set("Content-Range", "bytes */" + std::to_string(size));
        return http::writeError(w, 416, "invalid range: failed to overlap");
    }
    if (parsed == http::RangeResult::Ok && ranges.size() == 1) {
        offset = ranges[0].start;
        length = ranges[0].length;
        w.header().set("Content-Range", ranges[0].contentRange(size));
        w.writeHeader(206);
    }
    if (r.method == "HEAD") {
        ::close(fd);
        w.header().set("Content-Length", std::to_string(length));
        if (!w.statusWritten()) w.writeHeader(200);
        return;
    }
    http::streamFileRange(w, fd, offset, length);
}

// Opens the record's file for sending; -1 (logged) when it cannot be.
int openArchive(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The path and the system's reason go to the log alone; callers see -1 and answer with a fixed
    // text.
    if (fd < 0) log::printf("[admin] download: open {}: {}", path, std::strerror(errno));
    return fd;
}

bool acceptedUploadName(const std::string& name) {
    // The last dot decides: mail.db.txt is refused for .txt, while Mail.SQLITE passes once
    // lower-cased. This looks at the name only; UploadSeedFile reads the content later.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string ext = text::toLowerASCII(name.substr(dot));
    return ext == ".sqlite" || ext == ".db" || ext == ".sqlite3";
}

// Copies the part into a new owner-only file at `path`.
Status copyPart(const http::FilePart& part, const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The mode
    // 0600 applies only when the file is created here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error(std::string("open: ") + std::strerror(errno));
    std::string buf(kCopyChunk, '\0');
    Status st;
    // The status is part of the condition because a write error breaks only the inner loop; this
    // test then ends the copy. A part of size 0 skips the loop and leaves an empty file.
    for (uint64_t done = 0; done < part.size && st.ok();) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), part.size - done));
        auto n = part.readAt(done, buf.data(), want);
        if (!n) {
            st = n.error();
            break;
        }
        // A read of nothing before the declared size is reached must be an error, since done would
        // no longer advance and the loop would never end.
        if (*n == 0) {
            st = Error("short upload");
            break;
        }
        // write may take fewer bytes than asked, so the rest is sent from off onward. A call
        // interrupted by a signal is simply repeated.
        for (size_t off = 0; off < *n;) {
            const ssize_t wrote = ::write(fd, buf.data() + off, *n - off);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                st = Error(std::string("write: ") + std::strerror(errno));
                break;
            }
            off += static_cast<size_t>(wrote);
        }
        done += *n;
    }
    // Success is reported only after the data has been flushed, as write alone may leave it in the
    // kernel's cache.
    if (st.ok() && ::fsync(fd) != 0) st = Error(std::string("fsync: ") + std::strerror(errno));
    // The file is closed on failure too, but a close error is kept only when nothing failed
    // before, so the caller sees the first cause.
    if (::close(fd) != 0 && st.ok()) st = Error(std::string("close: ") + std::strerror(errno));
    return st;
}

}  // namespace

std::optional<std::string> resolveInside(const std::string& dir, const std::string& path) {
    std::error_code ec;
    // canonical follows links, removes dot-dot parts and needs the path to exist, so a missing
    // folder ends in nullopt. The same holds for the file below.
    const auto base = std::filesystem::canonical(std::filesystem::absolute(dir, ec), ec);
    if (ec) return std::nullopt;
    const auto file = std::filesystem::canonical(std::filesystem::absolute(path, ec), ec);
    if (ec || !std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    auto b = base.begin();
    auto f = file.begin();
    // Whole names are compared, not characters: with the base /data/exports, the file
    // /data/exports-old/a.db shares the leading text but differs at the third name.
    for (; b != base.end(); ++b, ++f) {
        if (f == file.end() || *b != *f) return std::nullopt;
    }
    // Nothing left after the base means that path names dir itself, which is not something inside
    // it.
    if (f == file.end()) return std::nullopt;
    return file.string();
}

// The registry is held by shared pointer because each queued seed keeps a copy, so it stays alive
// for a running task even after this handler is gone.
AdminExportHandler::AdminExportHandler(AdminExportDeps deps)
    : deps_(std::move(deps)),
      seeds_(std::make_shared<admin::SeedRegistry>()),
      limiter_(std::make_shared<admin::DownloadAttemptLimiter>()) {}

AdminExportHandler::~AdminExportHandler() = default;

Result<Reply> AdminExportHandler::ExportMailbox(http::Request& r) const {
    if (auto refusal = adminRefusal(r)) return *refusal;
    // Checked before anything is written, so a refused request leaves no export record behind.
    if (deps_.maintenance->InMaintenance()) return Reply::jsonError(503, kMaintenanceText);
    const std::string email = exportTarget(r);
    if (email.empty()) return Reply::jsonError(400, "email required");
    const std::shared_ptr<sql::Pool> pool = deps_.jobs.store->pool();
    // A failed lookup and an unknown address both end in the same 404.
    auto user = store::GetUserIgnoringCase(*pool, email);
    if (!user || !*user) return Reply::jsonError(404, "user not found");
    // The account as stored: exports and links name it as it signed in.
    const std::string account = (*user)->Email;
    if (auto latest = store::GetBackupsForUser(*pool, account, 1);
        latest && !latest->empty() && latest->front().Status == store::kBackupRunning)
        return Reply::jsonError(409, "an export is already running for this user");
    // The record is created before queuing because the task needs its id, and so does the reply.
    auto id = store::CreateBackup(*pool, account, "archive");
    if (!id) return serverFailure("[admin] ExportMailbox", id.error());
    // The task runs after this method may have returned, so it holds copies of the dependencies,
    // account and id, never references to locals.
    const bool queued = deps_.tasks->trySubmit(
        [jobs = deps_.jobs, account, id = *id](std::stop_token) { admin::RunExport(jobs, account, id); });
    // The record already exists but no task will finish it, so it is closed as failed here with
    // the reason.
    if (!queued) {
        (void)store::FailBackup(*pool, *id, "background tasks full", deps_.jobs.clock->now());
        return Reply::jsonError(503, "background tasks full; try again in a moment");
    }
    return Reply::json(200, nlohmann::ordered_json{{"backupId", *id}, {"email", account}, {"status", "started"}});
}

Result<Reply> AdminExportHandler::ExportStatus(http::Request& r) const {
    if (auto refusal = adminRefusal(r)) return *refusal;
    const std::string email = exportTarget(r);
    const std::shared_ptr<sql::Pool> pool = deps_.jobs.store->pool();
    // Without an address the list holds up to 20 records across accounts; with one, up to 5 of
    // that account.
    auto records = email.empty() ? store::GetRecentBackups(*pool, 20) : store::GetBackupsForUser(*pool, email, 5);
    if (!records) return serverFailure("[admin] ExportStatus", records.error());
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // Each record is copied, so the status changed below reaches the reply alone and the stored
    // one stays as it was.
    for (store::Backup b : *records) {
        // Completed once, its file gone since: listed as such, not offered for download or seeding.
        if (admin::ExportFileGone(b)) {
            b.Status = std::string(admin::kExportUnavailable);
            b.Error = std::string(admin::kExportGoneText);
        }
        list.push_back(web::toJSON(b));
    }
    return Reply::json(200, nlohmann::ordered_json{{"email", email}, {"exports", std::move(list)}});
}

void AdminExportHandler::AdminDownload(http::Request& r, http::ResponseWriter& w) const {
    if (!requireAdmin(r, w)) return;
    // A missing number becomes 0 and is refused together with zero and negative ids.
    const int64_t id = queryInt(r, "backupId").value_or(0);
    if (id <= 0) return writeJSONError(w, 400, "backupId required");
    auto record = store::GetBackupByID(*deps_.jobs.store->pool(), id);
    if (!record || !*record) return http::writeError(w, 404, kNotFoundText);
    const store::Backup& b = **record;
    if (b.Status != store::kBackupCompleted || b.FilePath.empty())
        return http::writeError(w, 409, "Export not ready (status: " + b.Status + ").");
    // Opened before a header is written, so that a file that has gone can still be answered with
    // 404.
    const int fd = openArchive(b.FilePath);
    if (fd < 0) return http::writeError(w, 404, kGoneFileText);
    sendArchive(r, w, fd, b);
}

Result<Reply> AdminExportHandler::UploadSeedFile(http::Request& r) const {
    if (auto refusal = adminRefusal(r)) return *refusal;
    auto form = http::parseMultipartForm(r);
    if (!form) return Reply::jsonError(400, "upload too large or invalid");
    const http::FilePart* part = form->file("file");
    if (!part) return Reply::jsonError(400, "file field required");
    // Only the last path element of the client's name is kept: ../../x.db becomes x.db, so the
    // joined path below stays in the exports folder.
    const std::string name = std::filesystem::path(part->filename).filename().string();
    if (!acceptedUploadName(name)) return Reply::jsonError(400, "expected a .sqlite file");
    const std::string& dir = deps_.jobs.exportsDir;
    // The folder must exist before the copy, because opening with O_CREAT creates the file but no
    // directories.
    if (Status st = admin::archive::makeArchiveFolder(dir); !st) {
        log::printf("[admin] seed upload: exports folder {}", st.error().message);
        return Reply::jsonError(500, "server storage error");
    }
    std::error_code ec;
    // The upload time in Unix seconds goes before the name, as in uploaded-1700000000-mail.db.
    const std::string path =
        (std::filesystem::path(dir) / fmt::format("uploaded-{}-{}", toUnixSeconds(deps_.jobs.clock->now()), name))
            .string();
    if (Status st = copyPart(*part, path); !st) {
        log::printf("[admin] seed upload: store {}: {}", path, st.error().message);
        // A failed copy may leave a partial file, which is removed. Passing ec keeps a failing
        // removal from throwing and hiding the real reply.
        std::filesystem::remove(path, ec);
        return Reply::jsonError(500, "failed to store upload");
    }
    // The extension proves nothing about the content, so the schema version is read from the
    // stored file; if that fails, the upload is deleted instead of staying in the folder.
    auto version = admin::archive::ReadMeta(path, "schema_version");
    if (!version) {
        std::filesystem::remove(path, ec);
        return Reply::jsonError(400, "not a valid Quorvane export file: " + version.error().message);
    }
    return Reply::json(200, nlohmann::ordered_json{{"filePath", path}, {"schemaVersion", *version}, {"status", "ok"}});
}

Result<Reply> AdminExportHandler::SeedAccount(http::Request& r) const {
    if (auto refusal = adminRefusal(r)) return *refusal;
    if (deps_.maintenance->InMaintenance()) return Reply::jsonError(503, kMaintenanceText);
    // Any unreadable body, one too large included, is the same refusal.
    const ObjectBody body = readObjectBody(r, kSeedBodyLimit);
    if (!body.ok()) return Reply::jsonError(400, "invalid request body");
    web::Members m(body.value);
    const int64_t backupID = m.id("sourceBackupId");
    const std::string sourcePath = m.textOr("sourceFilePath");
    const std::string target = text::toLower(text::trimSpace(m.textOr("targetEmail")));
    // Asked once, after the last member has been read, so one test covers all three.
    if (!m.ok()) return Reply::jsonError(400, "invalid request body");
    if (target.empty()) return Reply::jsonError(400, "targetEmail required");
    const std::shared_ptr<sql::Pool> pool = deps_.jobs.store->pool();
    std::string source, label;
    // A positive id wins when the request carries both sources; with 0 or a negative id the path
    // is used.
    if (backupID > 0) {
        auto record = store::GetBackupByID(*pool, backupID);
        if (!record || !*record) return Reply::jsonError(404, "backup not found");
        if ((*record)->Status != store::kBackupCompleted)
            return Reply::jsonError(409, "backup not completed (status: " + (*record)->Status + ")");
        source = (*record)->FilePath;
        label = fmt::format("backup #{}", backupID);
    } else {
        if (sourcePath.empty()) return Reply::jsonError(400, "sourceBackupId or sourceFilePath required");
        auto inside = resolveInside(deps_.jobs.exportsDir, sourcePath);
        if (!inside) return Reply::jsonError(400, "sourceFilePath must be a file inside the exports folder");
        // The task gets the resolved path and not the text sent, so it opens the file that was
        // checked.
        source = *inside;
        label = "uploaded file";
    }
    auto user = store::GetUserIgnoringCase(*pool, target);
    if (!user || !*user)
        return Reply::jsonError(404, "target user not found — the account must log in once before it can be seeded");
    const std::string account = (*user)->Email;
    // This claims the account, so it comes after all checks that can refuse the request. From here
    // on, either the task runs or the claim must be given back.
    if (!seeds_->TryStart(account, label, deps_.jobs.clock->now()))
        return Reply::jsonError(409, "a seed is already running for this account");
    // The store handle is captured instead of the pool, so the pool is fetched when the task runs
    // and not when it was queued.
    const bool queued =
        deps_.tasks->trySubmit([seeds = seeds_, store = deps_.jobs.store, read = deps_.readServer, source,
                                account](std::stop_token) { seeds->RunSeed(*store->pool(), source, account, read); });
    if (!queued) {
        // Gives the claim back; otherwise later requests for this account would be told that a
        // seed is already running.
        seeds_->Abandon(account, "background tasks full");
        return Reply::jsonError(503, "background tasks full; try again in a moment");
    }
    return Reply::json(200, nlohmann::ordered_json{{"status", "started"}, {"targetEmail", account}});
}

Result<Reply> AdminExportHandler::SeedStatus(http::Request& r) const {
    if (auto refusal = adminRefusal(r)) return *refusal;
    const std::string email = exportTarget(r);
    if (email.empty()) return Reply::jsonError(400, "email required");
    auto job = seeds_->Status(email);
    // No known job is a normal answer, 200 with state none, and not an error.
    if (!job) return Reply::json(200, nlohmann::ordered_json{{"email", email}, {"state", "none"}});
    return Reply::json(200, nlohmann::ordered_json{{"email", email}, {"job", admin::toJSON(*job)}});
}

void AdminExportHandler::DownloadFile(http::Request& r, http::ResponseWriter& w) const {
    constexpr std::string_view kPrefix = "/download/";
    // min keeps substr from throwing on a path shorter than the prefix, which then gives an empty
    // token and 404. Only the prefix length is cut off, so the route must already have matched it:
    // /download/abc gives abc.
    const std::string_view token = std::string_view(r.path).substr(std::min(r.path.size(), kPrefix.size()));
    if (token.empty() || token.find('/') != std::string_view::npos) return http::writeError(w, 404, kNotFoundText);
    const std::shared_ptr<sql::Pool> pool = deps_.jobs.store->pool();
    auto found = store::GetDownloadByToken(*pool, token);
    if (!found || !*found) {
        // The limiter is asked only after a lookup has found nothing, so requests with a known
        // token never count against an address.
        if (!limiter_->Allow(clientIP(r.remoteAddr), deps_.jobs.clock->now()))
            return http::writeError(w, 429, R"({"error":"too many attempts"})");
        return http::writeError(w, 404, kNotFoundText);
    }
    const store::DownloadLookup& d = **found;
    constexpr std::string_view kUsed =
        "This download link has already been used. Ask your admin to generate a new export.";
    if (d.Link.Downloaded) return http::writeError(w, 410, kUsed);
    // The comparison is strict, so a link still works at the exact moment of its expiry.
    if (deps_.jobs.clock->now() > d.Link.ExpiresAt)
        return http::writeError(w, 410, "This download link has expired. Ask your admin to generate a new export.");
    if (d.Record.Status != store::kBackupCompleted || d.Record.FilePath.empty())
        return http::writeError(w, 409, "This export is not ready (status: " + d.Record.Status + ").");
    // Opened before the link is claimed: when the file cannot be opened, the link is not used up.
    const int fd = openArchive(d.Record.FilePath);
    if (fd < 0) return http::writeError(w, 404, kGoneFileText);
    // Used up before a byte goes out; of two requests at once only one gets the file.
    auto claimed = store::MarkDownloaded(*pool, token);
    // Another request may have claimed the link since the test above. sendArchive is not reached
    // then, so the descriptor is closed here.
    if (!claimed || !*claimed) {
        ::close(fd);
        return http::writeError(w, 410, kUsed);
    }
    sendArchive(r, w, fd, d.Record);
}

}  // namespace qv::web
