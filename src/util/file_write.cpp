#include "util/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv {

namespace {

Error fileWriteError(std::string_view what, const std::string& path, int err) {
    return Error(std::string(what) + " " + path + ": " + std::strerror(err), err == EEXIST ? ErrorKind::Exists : ErrorKind::None);
}

// Writes content into a new temporary file beside path, then moves it into place: rename()
// replaces what is there, link() refuses an existing name. The temporary name never stays.
Status fileWriteThroughTemp(const std::string& path, std::string_view content, mode_t mode, bool replace) {
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return fileWriteError("create", tmp, errno);
    auto fail = [&](std::string_view what, bool open) {
        const int err = errno;
        if (open) ::close(fd);
        ::unlink(tmp.c_str());
        return fileWriteError(what, path, err);
    };
    if (::fchmod(fd, mode) != 0) return fail("chmod", true);
    for (size_t off = 0; off < content.size();) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", true);
        }
        off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("sync", true);
    if (::close(fd) != 0) return fail("close", false);
    if (replace) {
        if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", false);
        return Status::Ok();
    }
    if (::link(tmp.c_str(), path.c_str()) != 0) return fail("link", false);
    ::unlink(tmp.c_str());
    return Status::Ok();
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
    return fileWriteThroughTemp(path, content, mode, true);
}

Status createFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
    return fileWriteThroughTemp(path, content, mode, false);
}

}  // namespace qv
