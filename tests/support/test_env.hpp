// Helpers every test binary can use: a private temporary folder and the source tree.
#pragma once

#include <filesystem>
#include <string>

namespace qv::testing {

// A fresh folder under the system temp dir, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // Writes content to a file in the folder and returns its path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

std::string readFile(const std::string& path);
// Permission bits of a file or folder (0 when it cannot be read).
unsigned fileMode(const std::string& path);
// The checkout root (QV_SOURCE_DIR, else the tree the tests were built from).
std::filesystem::path sourceDir();

// The engine the store tests of this run use: QV_TEST_ENGINE "mariadb" (set by the CTest
// registration qv_test_on_mariadb, the `mariadb` fixture then running) or unset/"sqlite".
// Any other value throws std::runtime_error, so a mistyped run fails instead of testing SQLite.
bool onMariaDBEngine();

// A loopback port nobody listens on: bound once to learn a free number, then let go.
// Throws std::runtime_error when no port can be bound.
int closedLoopbackPort();

// A listening socket on a loopback port the system picks (SO_REUSEADDR), and that port.
// Throws std::runtime_error when it cannot listen.
struct LoopbackListener {
    int fd = -1;
    int port = 0;
};
LoopbackListener listenOnLoopback(int backlog);

}  // namespace qv::testing
