// A browser script run against the real executable in its core mode, signed in as a fresh
// Dovecot user, with the core's own store at hand for seeding and checking.
#pragma once

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "config/config.hpp"
#include "e2e/support/browser_script.hpp"
#include "integration/app/core_process.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "sql/store.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"

namespace qv::e2etest {

class CoreBrowser : public qv::desktop::coretest::CoreProcess {
protected:
    explicit CoreBrowser(const std::string& userPrefix) : user(qv::testing::freshMailUser(userPrefix)) {}

    // The core's environment with the Dovecot fixture as its IMAP server, at `imapPort` when
    // given; the fixture's test CA is trusted through OpenSSL's own SSL_CERT_FILE.
    std::map<std::string, std::string> imapEnv(int imapPort = 0) const {
        auto env = this->env();
        env["IMAP_HOST"] = imap.host;
        env["IMAP_PORT"] = std::to_string(imapPort ? imapPort : imap.tlsPort);
        env["IMAP_TLS"] = "true";
        env["SSL_CERT_FILE"] = imap.caFile;
        return env;
    }

    // The script against the core that wrote `info`, as `user`, with `vars` besides.
    int runScript(const nlohmann::json& info, Vars vars = {}) const {
        vars["QV_PORT"] = std::to_string(info["port"].get<int>());
        vars["QV_TOKEN"] = info["token"].get<std::string>();
        vars["QV_EMAIL"] = user.address;
        vars["QV_PASSWORD"] = user.password;
        return runBrowserScript(tmp_.file("chromium-profile"), vars);
    }
    int runPhase(const std::string& phase, const nlohmann::json& info, Vars vars = {}) const {
        vars["QV_PHASE"] = phase;
        return runScript(info, std::move(vars));
    }

    std::string coreLog() const { return qv::testing::readFile(errPath()); }

    // The core's own store file, opened alongside it; null when it cannot be.
    std::shared_ptr<qv::sql::Pool> openCoreStore() const {
        qv::config::Config cfg;
        cfg.DBName = "sqlite";
        cfg.SQLitePath = dataDir() + "/quorvane.db";
        qv::sql::ConnectOptions opts;
        opts.env = qv::config::mapEnv({});
        if (!qv::sql::connectSQLite(cfg, opts).ok()) return nullptr;
        return qv::sql::db();
    }
    static void closeCoreStore(const std::shared_ptr<qv::sql::Pool>& db) {
        qv::sql::resetStore();
        db->close();
    }

    // Whether the core exits within 20 s of SIGTERM.
    static bool stopCore(qv::desktop::coretest::Child& core) {
        ::kill(core.pid(), SIGTERM);
        return core.wait(std::chrono::seconds(20)).has_value();
    }

    qv::testing::ImapServer imap = qv::testing::imapServer();
    qv::testing::MailUser user;
};

}  // namespace qv::e2etest
