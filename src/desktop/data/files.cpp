#include "desktop/data/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

namespace qv::desktop {

namespace {

Error errnoError(std::string_view what, const std::string& path) {
    return Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

}  // namespace

Result<std::string> UserConfigDir(const config::EnvLookup& env) {
    std::string xdg = config::getEnv(env, "XDG_CONFIG_HOME", "");
    if (!xdg.empty()) {
        if (xdg.front() != '/') return Error("path in $XDG_CONFIG_HOME is relative");
        return xdg;
    }
    std::string home = config::getEnv(env, "HOME", "");
    if (home.empty()) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return (std::filesystem::path(home) / ".config").string();
}

Result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Error err = errnoError("open", path);
        if (errno == ENOENT) err.kind = kNotFound;
        return err;
    }
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            Error err = errnoError("read", path);
            ::close(fd);
            return err;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string localRFC3339Now() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    long off = tm.tm_gmtoff;
    if (off == 0) return std::string(buf) + "Z";
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

}  // namespace qv::desktop
