#include "desktop/data/datadir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "config/config.hpp"
#include "desktop/data/files.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/owner_only_folder.hpp"

namespace qv::desktop {

namespace {

namespace fs = std::filesystem;

// The new secret goes into place only when no file is there yet (link fails on an existing
// name), so a process racing us keeps whichever secret landed first; a too-short file is
// replaced outright.
Result<std::string> createSecret(const std::string& path, bool replace, Durability durability) {
    std::string secret = crypto::randomHex(32);
    if (replace) {
        if (Status st = writeFileAtomic(path, secret, 0600, durability); !st) return st.error();
        return secret;
    }
    Status created = createFileAtomic(path, secret, 0600, durability);
    if (created) return secret;
    if (!created.error().is(ErrorKind::Exists)) return created.error();
    auto theirs = readWholeFile(path);
    if (!theirs) return theirs.error();
    if (theirs->size() < kMinSecretBytes) return createSecret(path, true, durability);
    return std::move(*theirs);
}

}  // namespace

std::string DataDir(const config::EnvLookup& env) {
    auto base = UserConfigDir(env);
    return (fs::path(base ? *base : std::string(".")) / "Quorvane").lexically_normal().string();
}

Status makeDataDir(const std::string& dir) {
    // Owner-only, an older 0755 one narrowed: the log in it names people and subjects.
    return makeOwnerOnlyFolder(dir, {.createParents = true, .followLink = true, .mustNarrow = false});
}

Result<std::string> suiteDataDir(const config::EnvLookup& env) {
    std::string dir = DataDir(env);
    if (Status st = makeDataDir(dir); !st) return st.error();
    return dir;
}

Result<std::string> loadOrCreateSecret(const std::string& path, Durability durability) {
    auto existing = readWholeFile(path);
    if (existing && existing->size() >= kMinSecretBytes) return std::move(*existing);
    if (!existing && !existing.error().is(kNotFound)) {
        // Unreadable but present: replacing it would orphan what was sealed under it.
        return existing.error();
    }
    return createSecret(path, existing.ok(), durability);
}

void setupDesktopLogging(const std::string& folder, suite::App app) {
    const auto& id = suite::identity(app);
    std::string path = (fs::path(folder) / (std::string(id.Slug) + ".log")).string();
    if (Status st = log::openFile(path, kLogRotateBytes); !st) {
        log::printf("[desktop] warning: could not open log file {}: {}", path, st.error().message);
        return;
    }
    log::printf("[desktop] {} starting ({}, version {})", localRFC3339Now(), id.Slug, config::Version);
}

bool hasLocalData(const std::string& dataDir) {
    std::error_code ec;
    return fs::exists(fs::path(dataDir) / "quorvane.db", ec) || fs::exists(fs::path(dataDir) / "mailserver.json", ec);
}

void setStoreEnvironment(const std::string& dataDir, const std::string& secret) {
    namespace fs = std::filesystem;
    ::setenv("DB_NAME", "sqlite", 1);
    ::setenv("SQLITE_PATH", (fs::path(dataDir) / "quorvane.db").c_str(), 1);
    ::setenv("ATTACHMENT_DIR", (fs::path(dataDir) / "attachments").c_str(), 1);
    ::setenv("JWT_SECRET", secret.c_str(), 1);
}

void settleWorkingFolder() {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_directory("web/static", ec)) return;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    fs::current_path(exe.parent_path(), ec);
}

}  // namespace qv::desktop
