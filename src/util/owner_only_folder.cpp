/*
 * Makes a folder, checks what really stands at the path, then sets its mode to 0700. Missing
 * parents come first when asked for; parents that exist keep their mode.
 */
#include "util/owner_only_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qv {

namespace {

Error errnoAt(const std::string& path) { return Error(path + ": " + std::strerror(errno)); }

Status makeParents(const std::filesystem::path& parent) {
    std::error_code ec;
    if (parent.empty() || std::filesystem::is_directory(parent, ec)) return Status::Ok();
    std::filesystem::path built;
    for (const auto& part : parent) {
        built /= part;
        if (part.empty() || std::filesystem::is_directory(built, ec)) continue;
        // EEXIST is accepted because another process may make the folder between the check and
        // this call.
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return errnoAt(built.string());
    }
    return Status::Ok();
}

}  // namespace

Status makeOwnerOnlyFolder(const std::string& path, OwnerOnlyFolder how) {
    if (how.createParents) {
        if (Status st = makeParents(std::filesystem::path(path).parent_path()); !st) return st;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errnoAt(path);
    struct stat st {};
    // mkdir also reports EEXIST for a file or a link, hence this check. lstat describes the link
    // itself, so without followLink a link to a folder is refused.
    const int rc = how.followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0 || !S_ISDIR(st.st_mode)) return Error(path + ": not a folder");
    if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0 && how.mustNarrow) return errnoAt(path);
    return Status::Ok();
}

}  // namespace qv
