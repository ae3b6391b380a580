// The live database switch through the real executable: a core on its SQLite store moves to a
// database of the MariaDB test server that the switch creates, and a restart opens MariaDB
// through the saved override, not the SQLite file.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "integration/app/core_mail.hpp"
#include "sql/conn.hpp"
#include "sql/mysql.hpp"
#include "support/test_servers.hpp"
#include "support/wait.hpp"

using qv::testing::waitUntil;

namespace qv::desktop::coretest::core_db_switch_test {
namespace {

class CoreDBSwitch : public CoreWithAccounts {
protected:
    CoreDBSwitch() : CoreWithAccounts("dbswitch") {}

    qv::testing::RawResponse send(const std::string& method, const std::string& target, const std::string& body = {},
                                  const std::string& cookie = {}) {
        std::vector<std::pair<std::string, std::string>> h = {{"X-Core-Token", token_},
                                                              {"Content-Type", "application/json"}};
        h.emplace_back("Cookie", cookie.empty() ? cookies_.at(user.address) : cookie);
        return qv::testing::fetch(port_, method, target, h, body);
    }
    static nlohmann::json json(const qv::testing::RawResponse& r) {
        return nlohmann::json::parse(r.body, nullptr, false);
    }
    // A fresh sign-in's cookie ("authToken=…"), "" when refused.
    std::string signInAgain() {
        const nlohmann::json login = {{"email", user.address}, {"password", user.password}};
        auto r = qv::testing::fetch(port_, "POST", "/api/auth/login",
                                    {{"X-Core-Token", token_}, {"Content-Type", "application/json"}}, login.dump());
        if (r.status != 200) return {};
        const std::string setCookie = r.header("Set-Cookie");
        return setCookie.substr(0, setCookie.find(';'));
    }
    int64_t accountRows(qv::sql::Pool& db) {
        auto row = db.queryRow("SELECT COUNT(*) FROM users WHERE email = ?", user.address);
        EXPECT_TRUE(row.ok()) << (row ? "" : row.error().message);
        return row ? row->int64(0).value_or(-1) : -1;
    }
};

TEST_F(CoreDBSwitch, SwitchedToANewMariaDBDatabaseAndOpensItAfterARestart) {
    const auto maria = qv::testing::mariadbServer();
    // Not created here: the switch creates it.
    const std::string name =
        maria.databasePrefix + "coresw_" + std::to_string(::getpid()) + "_" + std::to_string(std::time(nullptr));
    auto env = imapEnv();
    const std::string overridePath = tmp_.file("dbconfig.json");
    env["DBCONFIG_PATH"] = overridePath;
    startSignedIn(env, {&user});
    if (HasFatalFailure()) return;
    ASSERT_EQ(json(send("GET", "/api/admin/db-config"))["override"], false);

    const nlohmann::json settings = {
        {"host", maria.host}, {"port", maria.port}, {"name", name}, {"user", maria.user}, {"pass", maria.password}};
    auto started = send("POST", "/api/admin/db-config/switch", settings.dump());
    ASSERT_EQ(started.status, 202) << started.body << coreLog();

    // The sign-in's session stayed in the SQLite file: once the switch is through, a new sign-in
    // lands in MariaDB, where the first account is again the administrator.
    std::string cookie;
    nlohmann::json status;
    (void)waitUntil(
        [&] {
            auto polled = send("GET", "/api/admin/db-config/migration-status", {}, cookie);
            if (polled.status != 200) {
                cookie = signInAgain();
                return false;
            }
            status = json(polled);
            return status["state"] != "";
        },
        {.limit = std::chrono::seconds(60), .every = std::chrono::milliseconds(100)});
    ASSERT_EQ(status["state"], "done") << status.dump() << coreLog();
    ASSERT_FALSE(cookie.empty()) << "the old session ended with the switch";

    auto info = json(send("GET", "/api/admin/db-config", {}, cookie));
    EXPECT_EQ(info["name"], name) << info.dump();
    EXPECT_EQ(info["host"], maria.host);
    EXPECT_EQ(info["override"], true);
    EXPECT_FALSE(info.contains("pass")) << "passwords are never returned";

    struct stat st {};
    ASSERT_EQ(::stat(overridePath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string saved = qv::testing::readFile(overridePath);
    EXPECT_NE(saved.find("\n  \"name\": \"" + name + "\""), std::string::npos) << saved;
    EXPECT_EQ(coreLog().find(maria.password), std::string::npos) << "no password in the log";

    qv::sql::mysqldb::Target t{maria.host, maria.port, maria.user, maria.password, name};
    auto opened = qv::sql::mysqldb::Open(t);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    std::shared_ptr<qv::sql::Pool> db = *opened;
    EXPECT_EQ(accountRows(*db), 1) << "the sign-in after the switch wrote to MariaDB";
    // Gone from MariaDB only: the sign-in after the restart writes it again there.
    ASSERT_TRUE(db->exec("DELETE FROM users WHERE email = ?", user.address).ok());

    ASSERT_TRUE(stopCore(*core_)) << coreLog();
    core_.reset();
    std::filesystem::remove(corePath());
    // Restarted with the same environment: the override, not the SQLite file, names the store.
    startSignedIn(env, {&user});
    if (HasFatalFailure()) return;
    EXPECT_EQ(accountRows(*db), 1) << "the sign-in after the restart wrote to MariaDB";
    auto again = json(send("GET", "/api/admin/db-config"));
    EXPECT_EQ(again["name"], name) << again.dump();
    EXPECT_EQ(again["override"], true);
    EXPECT_EQ(json(send("GET", "/api/admin/db-config/migration-status"))["state"], "none");
    db->close();
    EXPECT_TRUE(stopCore(*core_)) << coreLog();
}

// A switch killed midway (kill -9 while it prepares the target, which the test holds locked):
// the restarted core runs on its SQLite store and its status shows the attempt — the phase it
// reached, that the server stayed on the source, that no partial copy was made.
TEST_F(CoreDBSwitch, ASwitchKilledMidwayIsShownAfterTheRestart) {
    const auto maria = qv::testing::mariadbServer();
    const std::string name = qv::testing::freshDatabase("corekill");
    qv::sql::mysqldb::Target t{maria.host, maria.port, maria.user, maria.password, name};
    auto opened = qv::sql::mysqldb::Open(t);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    std::shared_ptr<qv::sql::Pool> db = *opened;
    ASSERT_TRUE(db->exec("CREATE TABLE users (email VARCHAR(255) PRIMARY KEY)").ok());
    std::optional<qv::sql::Conn> lockConn;
    {
        auto c = db->conn();
        ASSERT_TRUE(c.ok()) << c.error().message;
        lockConn.emplace(std::move(*c));
    }
    ASSERT_TRUE(lockConn->exec("LOCK TABLES users WRITE").ok());

    auto env = imapEnv();
    env["DBCONFIG_PATH"] = tmp_.file("dbconfig.json");
    const std::string record = tmp_.file("dbswitch.json");
    startSignedIn(env, {&user});
    if (HasFatalFailure()) return;
    const std::string sqliteName = json(send("GET", "/api/admin/db-config"))["name"];
    const nlohmann::json settings = {
        {"host", maria.host}, {"port", maria.port}, {"name", name}, {"user", maria.user}, {"pass", maria.password}};
    auto started = send("POST", "/api/admin/db-config/switch", settings.dump());
    ASSERT_EQ(started.status, 202) << started.body << coreLog();
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(record); }, {.limit = std::chrono::seconds(20)}))
        << coreLog();
    // Held at the locked table, well past the connection test.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(json(send("GET", "/api/admin/db-config/migration-status"))["state"], "") << coreLog();

    ::kill(core_->pid(), SIGKILL);
    ASSERT_TRUE(core_->wait(std::chrono::seconds(20)).has_value());
    core_.reset();
    std::filesystem::remove(corePath());
    ASSERT_TRUE(lockConn->exec("UNLOCK TABLES").ok());
    lockConn.reset();

    startSignedIn(env, {&user});
    if (HasFatalFailure()) return;
    const auto status = json(send("GET", "/api/admin/db-config/migration-status"));
    EXPECT_EQ(status["state"], "interrupted") << status.dump() << coreLog();
    EXPECT_EQ(status["phase"], "") << status.dump();
    EXPECT_EQ(status["targetName"], name);
    EXPECT_EQ(status["interrupted"]["onSource"], true) << status.dump();
    EXPECT_EQ(status["interrupted"]["partialCopy"], false) << status.dump();
    EXPECT_EQ(status["interrupted"]["currentName"], sqliteName) << status.dump();
    EXPECT_EQ(json(send("GET", "/api/admin/db-config"))["name"], sqliteName) << "the restart opened the source";
    EXPECT_NE(coreLog().find("was interrupted"), std::string::npos) << coreLog();
    db->close();
    EXPECT_TRUE(stopCore(*core_)) << coreLog();
}

}  // namespace
}  // namespace qv::desktop::coretest::core_db_switch_test
