/*
 * Puts a finished archive on disk in an order that survives a crash, and hashes it. The caller
 * makes the folder and an empty private file, fills that file, and then has it flushed and renamed
 * into place before asking for its digest. Descriptors sit in a small guard that closes them on
 * early returns, and failed system calls are reported with the step, the path and errno's text.
 */
#include "admin/archive/file_ops.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "util/owner_only_folder.hpp"

namespace qv::admin::archive {

namespace {

// Must be called right after the failing call, before another one can change errno.
Error errnoError(const std::string& what, const std::string& path) {
    return Error(what + " " + path + ": " + std::strerror(errno));
}

// Closes the descriptor on every way out.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Status makeArchiveFolder(const std::string& dir) {
    // Created with its parents; a link to a folder (an administrator's choice) is followed.
    return makeOwnerOnlyFolder(dir, {.createParents = true, .followLink = true});
}

Status createPrivateFile(const std::string& path) {
    // O_EXCL makes the call fail when the name is taken, even by a link. The guard then closes the
    // new empty file, which stays for the caller to open by path.
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (f.fd < 0) return errnoError("open", path);
    return Status::Ok();
}

Status flushAndRename(const std::string& from, const std::string& to) {
    {
        Fd f{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
        if (f.fd < 0) return errnoError("open", from);
        // Data goes to disk before the rename; otherwise a crash could leave the final name on an
        // incomplete file.
        if (::fsync(f.fd) != 0) return errnoError("fsync", from);
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return errnoError("rename", from);
    std::string dir = std::filesystem::path(to).parent_path().string();
    if (dir.empty()) dir = ".";
    Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd >= 0) (void)::fsync(d.fd);  // the rename itself is done; a folder that will not sync keeps it
    return Status::Ok();
}

Result<std::string> sha256File(const std::string& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return errnoError("open", path);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Error("sha256: init failed");
    // A buffer of 1 MiB keeps memory use constant whatever the size of the archive.
    std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t n = ::read(f.fd, buf.data(), buf.size());
        if (n < 0) {
            // A read interrupted by a signal consumed nothing, so it is simply tried again.
            if (errno == EINTR) continue;
            return errnoError("read", path);
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        // High half first: byte 0x4f gives "4f", and the 32 digest bytes give 64 characters.
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

}  // namespace qv::admin::archive
