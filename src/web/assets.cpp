/*
 * Chooses where static files come from, a folder on disk or the tree built into the executable,
 * and serves them together with their version. currentSource makes that choice for both the file
 * server and the version, so the two agree as long as the folder setting and its existence do not
 * change between calls. SetDiskFolder therefore has to run before RegisterRoutes.
 */
#include "web/assets.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "embedded/static_assets.hpp"
#include "http/cache_static.hpp"
#include "http/file_server.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace qv::web::assets {

namespace {

std::mutex folderMu;  // guards diskFolder
std::string diskFolder;

// Any successful stat counts, whether or not the path is a directory. The empty test comes first
// and means no override.
bool diskFolderExists(const std::string& folder) {
    struct stat st {};
    return !folder.empty() && ::stat(folder.c_str(), &st) == 0;
}

std::shared_ptr<const http::FileSource> currentSource() {
    // Works on a copy, so the lock is not held during the file system query.
    std::string folder = DiskFolder();
    if (diskFolderExists(folder)) return http::diskSource(folder);
    return http::embeddedSource(All());
}

}  // namespace

const embed::Tree& All() { return qv::embedded::static_assets(); }

void SetDiskFolder(std::string folder) {
    std::lock_guard lk(folderMu);
    diskFolder = std::move(folder);
}

std::string DiskFolder() {
    std::lock_guard lk(folderMu);
    return diskFolder;
}

http::Handler Handler(std::string_view prefix) {
    // The source is picked once, when the handler is built; a later SetDiskFolder does not affect
    // it.
    auto files = http::fileServer(currentSource());
    if (prefix.empty()) return files;
    return http::stripPrefix(std::string(prefix), std::move(files));
}

std::string AssetVersion() { return http::assetVersion(*currentSource()); }

std::string_view TailwindCSS() {
    const auto* f = All().find("css/tailwind.css");
    if (!f) {
        log::printf("static: failed to read embedded css/tailwind.css: open css/tailwind.css: file does not exist");
        std::exit(1);
    }
    return f->data;
}

http::Handler AssetVersionAPI(std::string version) {
    // Encoded once and kept in the closure, so requests only write finished bytes.
    std::string body = json::encode(nlohmann::json{{"version", version}}, {.trailingNewline = false});
    return [body = std::move(body)](http::Request&, http::ResponseWriter& w) {
        w.header().set("Content-Type", "application/json");
        w.header().set("Cache-Control", "no-store");
        w.writeHeader(200);
        w.write(body);
    };
}

Status RegisterRoutes(http::Router& router, const std::string& version) {
    // Embedded files are served from memory without blocking; a disk folder goes to the workers.
    const bool embedded = !diskFolderExists(DiskFolder());
    auto files = http::cacheStatic(Handler("/static/"), http::assetETag(version));
    // A failure here returns at once, leaving /api/asset-version unregistered.
    if (auto st = router.handle("/static/", std::move(files), {.nonBlocking = embedded}); !st) return st;
    return router.handle("/api/asset-version", AssetVersionAPI(version), {.nonBlocking = true});
}

}  // namespace qv::web::assets
