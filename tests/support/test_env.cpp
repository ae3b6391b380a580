/*
 * Wraps the operating system for tests: engine choice from the environment, temporary folders,
 * whole-file reads, permission bits and loopback sockets. The helpers keep no state between calls;
 * what lasts is held by the returned object or by the caller, such as the descriptor in
 * LoopbackListener, which the caller must close.
 */
#include "support/test_env.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv::testing {

bool onMariaDBEngine() {
    const char* v = std::getenv("QV_TEST_ENGINE");
    // An unset variable and an empty one both end up as the empty string, which selects SQLite.
    const std::string engine = v ? v : "";
    if (engine.empty() || engine == "sqlite") return false;
    if (engine == "mariadb") return true;
    throw std::runtime_error("QV_TEST_ENGINE: unknown engine \"" + engine + "\" (sqlite or mariadb)");
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    path_ = p ? std::filesystem::path(p) : std::filesystem::temp_directory_path();
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    std::string p = file(name);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so a reader given the returned path finds the content there.
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned fileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // The mask drops the file type and the set-id and sticky bits: a regular file with st_mode
    // 0100644 gives 0644.
    return st.st_mode & 0777;
}

std::filesystem::path sourceDir() {
    if (const char* d = std::getenv("QV_SOURCE_DIR")) return d;
    return QV_SOURCE_DIR_DEFAULT;
}

LoopbackListener listenOnLoopback(int backlog) {
    LoopbackListener out;
    out.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(out.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0 from the value initialisation, which makes bind() pick a free one;
    // getsockname() then writes the chosen number back into the same struct.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (out.fd < 0 || ::bind(out.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(out.fd, backlog) != 0 || ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // Nothing owns the descriptor yet, so it has to be closed before the throw.
        if (out.fd >= 0) ::close(out.fd);
        throw std::runtime_error("cannot listen on loopback");
    }
    out.port = ntohs(a.sin_port);
    return out;
}

int closedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The socket is bound but never put into listening state. Once it is closed the number is no
    // longer reserved, so use it soon after the call.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace qv::testing
