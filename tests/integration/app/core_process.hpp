// The real executable run as a child process, and a test fixture with a home, a suite folder
// and settings paths of its own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.hpp"
#include "support/test_servers.hpp"
#include "support/wait.hpp"

namespace qv::desktop::coretest {

using namespace std::chrono_literals;

// One run of the executable (this build's, or `exe`) with its own environment and its standard
// error in a file.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& errPath, const std::string& exe = QV_EXE) {
        std::vector<std::string> argv = {exe};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> envs;
        for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : envs) e.push_back(s.data());
        e.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !status_; }
    // The exit status, or nothing when it is still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        (void)qv::testing::waitUntil(
            [&] {
                int st = 0;
                if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_)
                    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_.has_value();
            },
            {.limit = limit, .every = 20ms});
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The discovery record at `path` (a suite folder's core.json) once a core has written it.
inline std::optional<nlohmann::json> awaitDiscovery(const std::string& path, std::chrono::milliseconds limit = 20s) {
    std::optional<nlohmann::json> doc;
    (void)qv::testing::waitUntil(
        [&] {
            if (!std::filesystem::exists(path)) return false;
            auto read = nlohmann::json::parse(qv::testing::readFile(path), nullptr, false);
            if (read.is_discarded()) return false;
            doc = std::move(read);
            return true;
        },
        {.limit = limit, .every = 50ms});
    return doc;
}

class CoreProcess : public ::testing::Test {
protected:
    // A home of its own, a suite folder that does not exist yet and no settings files.
    std::map<std::string, std::string> env() const {
        return {{"PATH", "/usr/bin:/bin"},
                {"HOME", home()},
                {"QV_SUITE_DIR", suiteDir()},
                {"SETUP_PATH", tmp_.file("no-setup.json")},
                {"DBCONFIG_PATH", tmp_.file("no-dbconfig.json")}};
    }
    std::string home() const { return tmp_.file("home"); }
    std::string suiteDir() const { return tmp_.file("suite"); }
    std::string dataDir() const { return home() + "/.config/Quorvane"; }
    std::string corePath() const { return suiteDir() + "/core.json"; }
    std::string errPath() const { return tmp_.file("stderr.txt"); }

    // The discovery record once the core has written it.
    std::optional<nlohmann::json> awaitCoreJSON(std::chrono::milliseconds limit = 20s) const {
        return awaitDiscovery(corePath(), limit);
    }

    qv::testing::TempDir tmp_;
};

// The environment of a core of its own in `tmp` (home, suite folder, no settings files) whose
// mail server is the Dovecot fixture over implicit TLS: the load runs' common start.
inline std::map<std::string, std::string> imapCoreEnv(const qv::testing::TempDir& tmp,
                                                      const qv::testing::ImapServer& imap) {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", tmp.file("home")},
            {"QV_SUITE_DIR", tmp.file("suite")},
            {"SETUP_PATH", tmp.file("no-setup.json")},
            {"DBCONFIG_PATH", tmp.file("no-dbconfig.json")},
            {"IMAP_HOST", imap.host},
            {"IMAP_PORT", std::to_string(imap.tlsPort)},
            {"IMAP_TLS", "true"},
            {"SSL_CERT_FILE", imap.caFile}};
}

// Exactly n lower-case hexadecimal digits.
inline bool isLowerHex(const std::string& s, size_t n) {
    return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A log line of the core: "[core] YYYY/MM/DD HH:MM:SS <text>".
inline bool hasCoreLine(const std::string& log, const std::string& text) {
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        std::string line = log.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (line.rfind("[core] ", 0) == 0 && line.size() >= 27 && line.substr(27) == text) return true;
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return false;
}

}  // namespace qv::desktop::coretest
