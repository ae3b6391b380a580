// Accounts for the core's new-mail loops: Dovecot users of their own, put into the core's store
// as synchronised before (sealed password, an INBOX sync state), so that the core starts one
// IDLE loop for each at start-up. Used by the thread-bound test and the idle-accounts load run.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/sync_state.hpp"
#include "support/test_servers.hpp"

namespace qv::desktop::coretest {

// Writes the data folder's secret.key, which the core seals stored passwords under, and returns it.
inline std::string writeCoreSecret(const std::string& dataDir) {
    std::filesystem::create_directories(dataDir);
    std::filesystem::permissions(dataDir, std::filesystem::perms::owner_all);
    std::random_device rd;
    std::string secret;
    for (int i = 0; i < 64; ++i) secret.push_back("0123456789abcdef"[rd() % 16]);
    const std::string path = dataDir + "/secret.key";
    std::ofstream(path) << secret;
    ::chmod(path.c_str(), 0600);
    return secret;
}

// Adds `n` Dovecot users (several at a time) and seeds them into dataDir/quorvane.db, sealed
// under `secret`. Throws when Dovecot or the store refuses.
inline std::vector<qv::testing::MailUser> seedIdleAccounts(const std::string& dataDir, const std::string& secret,
                                                           size_t n, const std::string& prefix) {
    std::vector<qv::testing::MailUser> users(n);
    std::atomic<size_t> next{0};
    std::mutex errMu;
    std::string err;
    std::vector<std::thread> makers;
    for (int t = 0; t < 8; ++t) {
        makers.emplace_back([&] {
            for (size_t i = next++; i < n; i = next++) {
                try {
                    users[i] = qv::testing::freshMailUser(prefix);
                } catch (const std::exception& e) {
                    std::lock_guard lk(errMu);
                    err = e.what();
                }
            }
        });
    }
    for (auto& t : makers) t.join();
    if (!err.empty()) throw std::runtime_error(err);

    const auto cfg = qv::config::Load({qv::config::mapEnv({{"JWT_SECRET", secret},
                                                           {"SETUP_PATH", dataDir + "/no-setup.json"},
                                                           {"DBCONFIG_PATH", dataDir + "/no-dbconfig.json"}}),
                                       [](std::string_view) {}});
    cfg->DBName = "sqlite";
    cfg->SQLitePath = dataDir + "/quorvane.db";
    qv::sql::ConnectOptions opts;
    opts.env = qv::config::mapEnv({});
    auto opened = qv::sql::connectSQLite(*cfg, opts);
    if (!opened) throw std::runtime_error(opened.error().message);
    auto db = opened->pool;
    std::string failed;
    for (const auto& u : users) {
        auto sealed = cfg->EncryptPassword(u.password);
        if (!sealed || !qv::store::CreateUser(*db, u.address, "Idle", *sealed, false) ||
            !qv::store::EnsureSystemLabels(*db, u.address) ||
            !qv::store::UpsertSyncState(*db, u.address, "INBOX", 0, 0))
            failed = u.address;
    }
    db->close();
    if (!failed.empty()) throw std::runtime_error("seeding " + failed + " into the core's store failed");
    return users;
}

}  // namespace qv::desktop::coretest
