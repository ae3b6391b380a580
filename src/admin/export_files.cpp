/*
 * Moves completed exports recorded by a relative path into the exports folder and updates their
 * records, and tells whether a completed record's file is missing. Each record is handled on its
 * own: the file moves first, then the record is updated, and a failed update sends the file back.
 */
#include "admin/export_files.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "admin/archive/file_ops.hpp"
#include "store/backups.hpp"
#include "util/log.hpp"

namespace qv::admin {

namespace fs = std::filesystem;

namespace {

// Renames `from` to `to`; across file systems copies (owner-only, flushed) and removes `from`.
Status moveFile(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return Status::Ok();
    // Only a cross-device failure falls through to copying; any other rename error is final.
    if (ec != std::errc::cross_device_link) return Error("rename: " + ec.message());
    const std::string tmp = to.string() + ".tmp";
    // copy_file refuses an existing destination, so a .tmp left by an interrupted copy has to go
    // first.
    fs::remove(tmp, ec);
    if (!fs::copy_file(from, tmp, ec)) return Error("copy: " + ec.message());
    ::chmod(tmp.c_str(), 0600);
    if (Status st = archive::flushAndRename(tmp, to.string()); !st) {
        fs::remove(tmp, ec);
        return st;
    }
    // The copy is already in place, so a source that cannot be removed does not fail the move.
    fs::remove(from, ec);
    return Status::Ok();
}

}  // namespace

Result<int64_t> AdoptRelativeExports(sql::Pool& pool, const std::string& exportsDir, const std::string& workDir) {
    auto records = store::GetCompletedBackupsWithRelativePath(pool);
    if (!records) return records.error().wrap("read exports");
    int64_t moved = 0;
    if (records->empty()) return moved;
    if (Status st = archive::makeArchiveFolder(exportsDir); !st) return st.error().wrap("exports folder");
    for (const store::Backup& b : *records) {
        std::error_code ec;
        const fs::path found = fs::path(workDir) / b.FilePath;
        if (!fs::is_regular_file(found, ec)) continue;
        fs::path to = fs::path(exportsDir) / found.filename();
        // A rename would replace a file of the same name. With id 7, a taken "a.sqlite" becomes
        // "a-7.sqlite".
        if (fs::exists(to, ec))
            to = fs::path(exportsDir) / fmt::format("{}-{}{}", found.stem().string(), b.ID, found.extension().string());
        if (Status st = moveFile(found, to); !st) {
            log::printf("[admin] export #{}: move {} to {}: {}", b.ID, found.string(), to.string(), st.error().message);
            continue;
        }
        ::chmod(to.c_str(), 0600);
        if (Status st = store::MoveBackupFile(pool, b.ID, b.FilePath, to.string()); !st) {
            log::printf("[admin] export #{}: record {}: {}", b.ID, to.string(), st.error().message);
            (void)moveFile(to, found);  // the record still names the old place
            continue;
        }
        log::printf("[admin] export #{}: moved {} to {}", b.ID, b.FilePath, to.string());
        ++moved;
    }
    return moved;
}

bool ExportFileGone(const store::Backup& record) {
    if (record.Status != store::kBackupCompleted || record.FilePath.empty()) return false;
    std::error_code ec;
    // A check that fails with an error also yields false here, so the file then counts as gone.
    return !fs::is_regular_file(record.FilePath, ec);
}

}  // namespace qv::admin
