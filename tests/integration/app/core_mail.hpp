// The real executable in its core mode with the Dovecot fixture as its mail server, a fresh
// mail user, and the core's own store at hand for seeding and checking.
#pragma once

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "integration/app/core_process.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"

namespace qv::desktop::coretest {

class CoreWithMail : public CoreProcess {
protected:
    explicit CoreWithMail(const std::string& userPrefix) : user(qv::testing::freshMailUser(userPrefix)) {}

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

    std::string coreLog() const { return qv::testing::readFile(errPath()); }

    // The core's own store file, opened alongside it; null when it cannot be.
    std::shared_ptr<qv::sql::Pool> openCoreStore() const {
        qv::config::Config cfg;
        cfg.DBName = "sqlite";
        cfg.SQLitePath = dataDir() + "/quorvane.db";
        qv::sql::ConnectOptions opts;
        opts.env = qv::config::mapEnv({});
        auto opened = qv::sql::connectSQLite(cfg, opts);
        if (!opened.ok()) return nullptr;
        return opened->pool;
    }
    static void closeCoreStore(const std::shared_ptr<qv::sql::Pool>& db) {
        db->close();
    }

    // Whether the core exits within 20 s of SIGTERM.
    static bool stopCore(Child& core) {
        ::kill(core.pid(), SIGTERM);
        return core.wait(std::chrono::seconds(20)).has_value();
    }

    qv::testing::ImapServer imap = qv::testing::imapServer();
    qv::testing::MailUser user;
};

}  // namespace qv::desktop::coretest
