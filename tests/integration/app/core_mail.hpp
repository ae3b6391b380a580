// The real executable in its core mode with the Dovecot fixture as its mail server, a fresh
// mail user, and the core's own store at hand for seeding and checking.
#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include "config/config.hpp"
#include "integration/app/core_process.hpp"

#include "integration/http/test_client.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"

namespace qv::desktop::coretest {

// A plain message from Ada, as the tests deliver it to the Dovecot fixture.
inline std::string messageFromAda(const std::string& to, const std::string& subject, const std::string& messageId,
                                  const std::string& date = "Mon, 07 Dec 2026 10:00:00 +0000",
                                  const std::string& body = "Hello.") {
    return "From: Ada <ada@example.org>\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nMessage-ID: <" + messageId +
           ">\r\nDate: " + date + "\r\n\r\n" + body + "\r\n";
}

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
    static void closeCoreStore(const std::shared_ptr<qv::sql::Pool>& db) { db->close(); }

    // Whether the core exits within 20 s of SIGTERM.
    static bool stopCore(Child& core) {
        ::kill(core.pid(), SIGTERM);
        return core.wait(std::chrono::seconds(20)).has_value();
    }

    qv::testing::ImapServer imap = qv::testing::imapServer();
    qv::testing::MailUser user;
};

// A core serving several signed-in accounts, on SQLite or on a fresh database of the MariaDB
// test server: the API tests' common start.
class CoreWithAccounts : public CoreWithMail {
protected:
    using CoreWithMail::CoreWithMail;

    // Points env at a fresh MariaDB database named after `prefix` (a dbconfig.json in the
    // test's folder).
    void useFreshMariaDB(std::map<std::string, std::string>& env, const std::string& prefix) {
        const auto maria = qv::testing::mariadbServer();
        const std::string path = tmp_.file("dbconfig.json");
        std::ofstream(path) << nlohmann::json{
            {"host", maria.host},
            {"port", maria.port},
            {"name", qv::testing::freshDatabase(prefix)},
            {"user", maria.user},
            {"pass",
             maria.password}}.dump();
        env["DBCONFIG_PATH"] = path;
    }

    // Starts the core with env, reads its port and token, and signs each account in (its
    // session cookie in cookies_). Fails the test on the way; check HasFatalFailure after.
    void startSignedIn(const std::map<std::string, std::string>& env,
                       std::initializer_list<qv::testing::MailUser*> accounts) {
        core_.emplace(std::vector<std::string>{"--core"}, env, errPath());
        auto info = awaitCoreJSON(std::chrono::seconds(60));
        ASSERT_TRUE(info) << coreLog();
        port_ = static_cast<uint16_t>((*info)["port"].get<int>());
        token_ = (*info)["token"];
        for (auto* u : accounts) {
            const nlohmann::json login = {{"email", u->address}, {"password", u->password}};
            auto signedIn =
                qv::testing::fetch(port_, "POST", "/api/auth/login",
                                   {{"X-Core-Token", token_}, {"Content-Type", "application/json"}}, login.dump());
            ASSERT_EQ(signedIn.status, 200) << signedIn.body << coreLog();
            const std::string setCookie = signedIn.header("Set-Cookie");
            cookies_[u->address] = setCookie.substr(0, setCookie.find(';'));
        }
    }

    std::optional<Child> core_;
    uint16_t port_ = 0;
    std::string token_;
    std::map<std::string, std::string> cookies_;  // address -> "authToken=…"
};

}  // namespace qv::desktop::coretest
