#include "util/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qv {

namespace {

constexpr size_t kCopyChunk = 1 << 20;

Error fileWriteError(std::string_view what, const std::string& path, int err) {
    return Error(std::string(what) + " " + path + ": " + std::strerror(err),
                 err == EEXIST ? ErrorKind::Exists : ErrorKind::None);
}

// errno of the failed write, 0 when all was written.
int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// Fills a new temporary file beside path through `fill` (which answers the failed step and
// leaves errno set, or nothing), then moves it into place: rename() replaces what is there,
// link() refuses an existing name. The temporary name never stays.
template <class Fill>
Status fileWriteThroughTemp(const std::string& path, mode_t mode, bool replace, Fill fill,
                            Durability durability = Durability::Synced) {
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
    if (const std::string_view failed = fill(fd); !failed.empty()) return fail(failed, true);
    if (durability == Durability::Synced && ::fsync(fd) != 0) return fail("sync", true);
    if (::close(fd) != 0) return fail("close", false);
    if (replace) {
        if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", false);
        return Status::Ok();
    }
    if (::link(tmp.c_str(), path.c_str()) != 0) return fail("link", false);
    ::unlink(tmp.c_str());
    return Status::Ok();
}

auto writing(std::string_view content) {
    return [content](int fd) -> std::string_view {
        if (const int err = writeAll(fd, content); err != 0) {
            errno = err;
            return "write";
        }
        return {};
    };
}

// Gives an unnamed file the name path when it holds exactly the content: true when it did,
// false when it cannot be linked there (not an O_TMPFILE, another file system), an error
// when the link was refused for another cause (the name taken, kind Exists).
Result<bool> linkUnnamed(const std::string& path, const ContentSource& content, mode_t mode) {
    struct stat st {};
    if (content.unnamedFd < 0 || ::fstat(content.unnamedFd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != content.size)
        return false;
    if (::fchmod(content.unnamedFd, mode) != 0) return fileWriteError("chmod", path, errno);
    if (::fsync(content.unnamedFd) != 0) return fileWriteError("sync", path, errno);
    const std::string self = "/proc/self/fd/" + std::to_string(content.unnamedFd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return fileWriteError("link", path, errno);
    return false;  // EXDEV, ENOENT (a named file already unlinked), no /proc: copy instead
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode, Durability durability) {
    return fileWriteThroughTemp(path, mode, true, writing(content), durability);
}

Status createFileAtomic(const std::string& path, std::string_view content, mode_t mode, Durability durability) {
    return fileWriteThroughTemp(path, mode, false, writing(content), durability);
}

Status syncToDisk(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    for (const std::string* p : {&path, &folder}) {
        const int fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fileWriteError("sync", path, errno);
        const bool synced = ::fsync(fd) == 0;
        const int err = errno;
        ::close(fd);
        if (!synced) return fileWriteError("sync", path, err);
    }
    return Status::Ok();
}

Status createFileFrom(const std::string& path, const ContentSource& content, mode_t mode) {
    auto linked = linkUnnamed(path, content, mode);
    if (!linked) return linked.error();
    if (*linked) return Status::Ok();
    std::string buf(static_cast<size_t>(std::min<uint64_t>(kCopyChunk, std::max<uint64_t>(content.size, 1))), '\0');
    Error readError;
    Status st = fileWriteThroughTemp(path, mode, false, [&](int fd) -> std::string_view {
        for (uint64_t off = 0; off < content.size;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), content.size - off));
            auto got = content.readAt(off, buf.data(), want);
            if (!got || *got == 0) {
                readError = got ? Error("unexpected end of data") : got.error();
                errno = EIO;
                return "read";
            }
            if (const int err = writeAll(fd, std::string_view(buf.data(), *got)); err != 0) {
                errno = err;
                return "write";
            }
            // Start the write-back now, so the sync before the rename has little left to wait for.
            (void)::sync_file_range(fd, static_cast<off_t>(off), static_cast<off_t>(*got), SYNC_FILE_RANGE_WRITE);
            off += *got;
        }
        return {};
    });
    if (!st && !readError.message.empty()) return readError.wrap("read " + path);
    return st;
}

}  // namespace qv
