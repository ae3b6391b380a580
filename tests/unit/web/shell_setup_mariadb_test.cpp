// The setup page's database test and installation against the MariaDB test server.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "sql/mysql.hpp"
#include "sql/pool.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"
#include "support/wait.hpp"
#include "web/setup_handlers.hpp"

using qv::testing::waitUntil;

namespace qv::web::shell_setup_mariadb_test {
namespace {

// Holds a setup API whose files live in a temporary directory and whose target is a database name
// of its own on the test server. The directory is declared before the API because the API's lookup
// reads it through this.
class SetupOnMariaDB : public ::testing::Test {
protected:
    testing::TempDir dir;
    testing::MariaDBServer server = testing::mariadbServer();
    std::string database = testing::freshDatabase("setup");
    SetupAPI api{[this](std::string_view key) -> std::optional<std::string> {
        if (key == "SETUP_PATH") return dir.file("setup.json");
        if (key == "DBCONFIG_PATH") return dir.file("dbconfig.json");
        // Other keys read as unset, so settings of the machine running the test do not reach the
        // API through this lookup.
        return std::nullopt;
    }};

    // Sends the same form to either endpoint with only the password varying, so a different answer
    // can only come from the password or the path.
    http::ResponseWriter post(std::string_view path, const std::string& password) {
        nlohmann::json form{{"database",
                             {{"driver", "mysql"},
                              {"host", server.host},
                              {"port", server.port},
                              {"name", database},
                              {"user", server.user},
                              {"password", password}}},
                            {"imap", {{"host", "127.0.0.1"}, {"port", 993}, {"tls", true}}}};
        http::Request r = http::Request::make("POST", path);
        r.body = http::Body::fromString(form.dump());
        http::ResponseWriter w;
        sendReply(w, *api.ServeHTTP(r));
        return w;
    }
    // The progress once it is no longer "running"; null if it still is after 30 s.
    nlohmann::json progress() {
        // Filled by each poll and kept outside the lambda, so the answer that ended the wait is
        // the one returned.
        nlohmann::json p;
        const bool ended = static_cast<bool>(waitUntil(
            [&] {
                http::Request r = http::Request::make("GET", "/api/setup/progress");
                http::ResponseWriter w;
                sendReply(w, *api.ServeHTTP(r));
                p = nlohmann::json::parse(w.body());
                return p["status"] != "running";
            },
            {.limit = std::chrono::seconds(30), .every = std::chrono::milliseconds(20)}));
        return ended ? p : nullptr;
    }
};

TEST_F(SetupOnMariaDB, WrongPasswordFailsTheTestAndTheRightOneInstalls) {
    // Adding to the real password gives one that differs from it whatever the server uses, and a
    // string distinctive enough to search for in the reply.
    auto refused = post("/api/setup/test-db", server.password + "-wrong");
    EXPECT_EQ(refused.status(), 502);
    EXPECT_NE(std::string(refused.body()).find("Database connection failed"), std::string::npos);
    // The reply never echoes the password.
    EXPECT_EQ(std::string(refused.body()).find(server.password + "-wrong"), std::string::npos);

    EXPECT_EQ(post("/api/setup/test-db", server.password).status(), 200);
    // A 200 here does not mean the installation is finished, so its outcome has to be polled for.
    // These are ASSERTs because the checks below need the installed tables.
    ASSERT_EQ(post("/api/setup/install", server.password).status(), 200);
    auto p = progress();
    ASSERT_EQ(p["status"], "done") << p.dump();

    sql::mysqldb::Target t{server.host, server.port, server.user, server.password, database};
    // A separate connection looks at the database itself instead of relying on the reported
    // status.
    auto pool = sql::mysqldb::Open(t);
    ASSERT_TRUE(pool.ok());
    // The schema name is bound to this test's database, so a messages table in another database on
    // the server does not count.
    auto n = (*pool)->queryRow(
        "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = 'messages'", database);
    ASSERT_TRUE(n.ok()) << n.error().message;
    EXPECT_EQ(*n->int64(0), 1);
    (*pool)->close();

    // Reads the written file back through the configuration loader, which checks that what setup
    // saves is what the loader understands, password included.
    auto file = config::LoadSetupFile(config::mapEnv({{"SETUP_PATH", dir.file("setup.json")}}));
    ASSERT_TRUE(file.ok() && file->has_value());
    EXPECT_EQ((*file)->db->name, database);
    EXPECT_EQ((*file)->db->pass, server.password);
}

}  // namespace
}  // namespace qv::web::shell_setup_mariadb_test
