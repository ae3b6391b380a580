// What the chat figures programs share to run the executable in its core mode on a store of
// their own: a home and suite folder under a temporary folder (the store file, opened with
// openSQLiteStore before the core starts, is dbPath()), the core's discovery record once it
// listens, and lines of its log.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "integration/http/test_client.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"

namespace qv::benchchat {

// The folders a core run lives in: home/.config/Quorvane holds its store.
struct CoreFolders {
    qv::testing::TempDir tmp;
    std::string home = tmp.file("home");
    std::string dataDir = home + "/.config/Quorvane";
    std::string suiteDir = tmp.file("suite");
    std::string errPath = tmp.file("stderr.txt");

    CoreFolders() { std::filesystem::create_directories(dataDir); }
    std::string dbPath() const { return dataDir + "/quorvane.db"; }
    // No settings files; `extra` adds to it (the mail server, say).
    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
        std::map<std::string, std::string> e = {{"PATH", "/usr/bin:/bin"},
                                                {"HOME", home},
                                                {"QV_SUITE_DIR", suiteDir},
                                                {"SETUP_PATH", tmp.file("no-setup.json")},
                                                {"DBCONFIG_PATH", tmp.file("no-dbconfig.json")}};
        for (auto& [k, v] : extra) e[k] = std::move(v);
        return e;
    }
    // The same with the Dovecot test server as the mail server, over TLS with its CA trusted.
    std::map<std::string, std::string> envWithImap(const qv::testing::ImapServer& imap) const {
        return env({{"IMAP_HOST", imap.host},
                    {"IMAP_PORT", std::to_string(imap.tlsPort)},
                    {"IMAP_TLS", "true"},
                    {"SSL_CERT_FILE", imap.caFile}});
    }
};

// core.json once the core has written it (port, token, pid).
inline std::optional<nlohmann::json> awaitCoreInfo(const CoreFolders& f, std::chrono::seconds limit) {
    const std::string path = f.suiteDir + "/core.json";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(path)) {
            auto doc = nlohmann::json::parse(qv::testing::readFile(path), nullptr, false);
            if (!doc.is_discarded()) return doc;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

// Signs `user` in as the page posts it: the session cookie ("authToken=…"); throws on refusal.
inline std::string signInCookie(uint16_t port, const std::string& token, const qv::testing::MailUser& user) {
    auto login = qv::testing::fetch(port, "POST", "/api/auth/login",
                                    {{"X-Core-Token", token}, {"Content-Type", "application/json"}},
                                    nlohmann::json{{"email", user.address}, {"password", user.password}}.dump());
    for (const auto& [k, v] : login.headers)
        if (k == "Set-Cookie" && v.rfind("authToken=", 0) == 0) return v.substr(0, v.find(';'));
    throw std::runtime_error("sign-in failed: " + std::to_string(login.status) + " " + login.body);
}

// Waits until the core's log holds `text`; false when it did not within `limit`.
inline bool awaitCoreLog(const CoreFolders& f, const std::string& text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (qv::testing::readFile(f.errPath).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

}  // namespace qv::benchchat
