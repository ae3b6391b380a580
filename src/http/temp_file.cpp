/*
 * Opens an owner-only temporary file, trying an unnamed one in the given folder, then one in the
 * temp folder, then a named file that is unlinked at once. Failures of the first two attempts are
 * passed over; the last one is reported.
 */
#include "http/temp_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qv::http {

namespace {
std::string tempFolder() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return dir && *dir ? dir : "/tmp";
}
}  // namespace

Result<int> openTempFile(const std::string& folder) {
#ifdef O_TMPFILE
    if (!folder.empty()) {
        const int own = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (own >= 0) return own;
    }
#endif
    const std::string dir = tempFolder();
#ifdef O_TMPFILE
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    // File systems without O_TMPFILE: create, then unlink at once.
    std::string tmpl = dir + "/qv-body-XXXXXX";
    // mkostemp writes the chosen name into tmpl, which unlink then needs.
    int fd2 = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd2 < 0) return Error(std::string("temp file: ") + std::strerror(errno));
    ::fchmod(fd2, 0600);
    ::unlink(tmpl.c_str());
    return fd2;
}

}  // namespace qv::http
