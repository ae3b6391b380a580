// The setup page's own requests: refused once a database is configured, connection tests,
// and an installation that creates the tables before it writes setup.json.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "sql/pool.hpp"
#include "sql/sqlite.hpp"
#include "support/test_env.hpp"
#include "support/wait.hpp"
#include "web/setup_handlers.hpp"

using qv::testing::waitUntil;

namespace qv::web::shell_setup_test {
namespace {

// Each test gets its own directory and a handler whose configuration comes from a lambda over the
// fixture. The lambda reads configured on each lookup, so a test can flip the flag without
// building a new handler. It holds this, so dir and configured are declared before api and outlive
// the fixture's hold on it.
class SetupAPITest : public ::testing::Test {
protected:
    testing::TempDir dir;
    bool configured = false;
    std::shared_ptr<SetupAPI> api =
        std::make_shared<SetupAPI>([this](std::string_view key) -> std::optional<std::string> {
            if (key == "SETUP_PATH") return dir.file("setup.json");
            if (key == "DBCONFIG_PATH") return dir.file("dbconfig.json");
            // The database host is all that the flag changes. Both file paths are given either
            // way, so a setup.json written by an install can be found on the next lookup.
            if (key == "DB_HOST" && configured) return "127.0.0.1";
            return std::nullopt;
        });

    // Takes the reply straight out of the handler's result: refusals such as 404 and 405 arrive as
    // ordinary replies with a status, which the tests then read from the writer.
    http::ResponseWriter call(std::string method, std::string_view path, std::string body = {}) {
        http::Request r = http::Request::make(std::move(method), path);
        r.body = http::Body::fromString(std::move(body));
        http::ResponseWriter w;
        sendReply(w, *api->ServeHTTP(r));
        return w;
    }
    // A complete, valid form unless db or imap is replaced, so a refusal can be traced to the one
    // section a test changed. An imap argument replaces the whole object, so tls is absent unless
    // the test names it.
    std::string form(nlohmann::json db, nlohmann::json imap = {{"host", "127.0.0.1"}, {"port", 993}, {"tls", true}}) {
        return nlohmann::json{
            {"database", db},      {"imap", imap},         {"smtp", {{"host", "127.0.0.1"}, {"port", 587}}},
            {"listen_port", 5174}, {"sync_interval", 300}, {"spam_logs", false}}
            .dump();
    }
    nlohmann::json sqliteDB() { return {{"driver", "sqlite"}, {"file", dir.file("q.db")}}; }
    nlohmann::json progress() {
        auto w = call("GET", "/api/setup/progress");
        EXPECT_EQ(w.status(), 200);
        return nlohmann::json::parse(w.body());
    }
    // Polls every 20 ms for up to 10 s until the status leaves running. The wait's own result
    // needs no check: after a timeout p still says running, and the caller's check for done or
    // error fails on it.
    nlohmann::json awaitInstalled() {
        nlohmann::json p;
        (void)waitUntil(
            [&] {
                p = progress();
                return p["status"] != "running";
            },
            {.limit = std::chrono::seconds(10), .every = std::chrono::milliseconds(20)});
        return p;
    }
};

// A port on loopback that nothing listens on: bound, then closed.
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves sin_port at 0, which makes bind pick a free port; getsockname then reports
    // which one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "could not bind a loopback port";
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // sin_port is in network byte order, while the form needs the plain number.
    return ntohs(a.sin_port);
}

TEST_F(SetupAPITest, ConfiguredInstallationHasNoSetupAndReadsAreRefusedForChanges) {
    configured = true;
    // The form is a valid one, so the 404 can only come from the configured state.
    for (const char* path : {"/api/setup/test-db", "/api/setup/test-imap", "/api/setup/install"})
        EXPECT_EQ(call("POST", path, form(sqliteDB())).status(), 404) << path;
    EXPECT_FALSE(std::filesystem::exists(dir.file("setup.json")));

    configured = false;
    // Unconfigured, a known path with the wrong method gives 405 and an unknown path gives 404.
    EXPECT_EQ(call("GET", "/api/setup/install").status(), 405);
    EXPECT_EQ(call("POST", "/api/setup/progress").status(), 405);
    EXPECT_EQ(call("POST", "/api/setup/other", form(sqliteDB())).status(), 404);
    // Still idle: none of the refused requests started an installation.
    EXPECT_EQ(progress()["status"], "idle");
}

TEST_F(SetupAPITest, BadFormsAreRefusedWithAReason) {
    struct Case {
        std::string body;
        const char* path;
        std::string error;
    };
    // An empty body is no JSON, while [1] parses but is no object. 70000 lies above the port limit
    // of 65535, and a file name of two blanks counts as missing. The last form has a valid
    // database, so the IMAP check is the one that answers.
    const Case cases[] = {
        {"", "/api/setup/test-db", "Invalid request"},
        {"[1]", "/api/setup/test-db", "Invalid request"},
        {form({{"driver", "postgres"}}), "/api/setup/test-db", "Choose MariaDB/MySQL or SQLite"},
        {form({{"driver", "mysql"}, {"host", "db"}, {"port", 70000}, {"name", "q"}, {"user", "q"}}),
         "/api/setup/test-db", "Database port must be 1 to 65535"},
        {form({{"driver", "sqlite"}, {"file", "  "}}), "/api/setup/install", "SQLite file required"},
        {form(sqliteDB(), {{"host", ""}, {"port", 993}}), "/api/setup/install", "IMAP host required"},
    };
    for (const Case& c : cases) {
        auto w = call("POST", c.path, c.body);
        EXPECT_EQ(w.status(), 400) << c.body;
        EXPECT_EQ(nlohmann::json::parse(w.body())["error"], c.error) << c.body;
    }
    // Two of the cases went to the install path, so the form has to be checked before anything is
    // written.
    EXPECT_FALSE(std::filesystem::exists(dir.file("setup.json")));
}

TEST_F(SetupAPITest, ConnectionTests) {
    EXPECT_EQ(call("POST", "/api/setup/test-db", form(sqliteDB())).status(), 200);
    // SQLite creates a missing database file but not its parent directories, so this open fails.
    auto db = call("POST", "/api/setup/test-db", form({{"driver", "sqlite"}, {"file", dir.file("no/such/dir/q.db")}}));
    EXPECT_EQ(db.status(), 502);
    // The engine's own words stay in the log.
    EXPECT_EQ(nlohmann::json::parse(db.body())["error"], "Database connection failed");

    const int port = closedPort();
    auto imap = call("POST", "/api/setup/test-imap", form(sqliteDB(), {{"host", "127.0.0.1"}, {"port", port}}));
    EXPECT_EQ(imap.status(), 502);
    EXPECT_EQ(nlohmann::json::parse(imap.body())["error"], "Connection failed");

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening is enough: the kernel completes the handshake from the backlog without an accept.
    // Nothing ever sends an IMAP greeting, so a plain connection has to count as success.
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    auto open =
        call("POST", "/api/setup/test-imap", form(sqliteDB(), {{"host", "127.0.0.1"}, {"port", ntohs(a.sin_port)}}));
    ::close(fd);
    EXPECT_EQ(open.status(), 200);
    EXPECT_EQ(nlohmann::json::parse(open.body())["success"], true);
}

TEST_F(SetupAPITest, InstallCreatesTheTablesThenWritesAnOwnerOnlySetupFileOnce) {
    // A 200 means only that the installation was accepted; its outcome is read from progress.
    auto w = call("POST", "/api/setup/install", form(sqliteDB()));
    ASSERT_EQ(w.status(), 200) << w.body();
    auto p = awaitInstalled();
    EXPECT_EQ(p["status"], "done") << p.dump();
    EXPECT_EQ(p["step"], p["total"]);

    struct stat st {};
    ASSERT_EQ(::stat(dir.file("setup.json").c_str(), &st), 0);
    // The mask drops the file type bits. 0600 leaves reading and writing to the owner alone, which
    // matters because the file holds the JWT secret.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("setup.json.tmp")));
    // Reading the file back through the loader shows that the installer writes what the loader
    // accepts. The numeric listen_port 5174 comes back as text.
    auto env = config::mapEnv({{"SETUP_PATH", dir.file("setup.json")}});
    auto file = config::LoadSetupFile(env);
    ASSERT_TRUE(file.ok() && file->has_value()) << (file.ok() ? "" : file.error().message);
    EXPECT_EQ((*file)->db->engine, "sqlite");
    EXPECT_EQ((*file)->db->path, dir.file("q.db"));
    EXPECT_EQ((*file)->jwt_secret.size(), 64u);
    EXPECT_EQ((*file)->port, "5174");
    // This environment names no DB_HOST, so the setup file alone makes the database count as
    // configured.
    EXPECT_TRUE(config::DBConfigured(env));

    auto pool = sql::sqlitedb::Connect(dir.file("q.db"));
    ASSERT_TRUE(pool.ok());
    auto n = (*pool)->queryRow("SELECT COUNT(*) FROM sqlite_master WHERE name = 'messages'");
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n->int64(0), 1);
    (*pool)->close();

    // Once configured the routes are gone; an existing file is never replaced.
    const std::string before = testing::readFile(dir.file("setup.json"));
    // The fixture's flag is still false, so this 404 comes from the written file.
    EXPECT_EQ(call("POST", "/api/setup/install", form(sqliteDB())).status(), 404);
    EXPECT_EQ(testing::readFile(dir.file("setup.json")), before);
}

TEST_F(SetupAPITest, AFailedInstallLeavesNoSetupFile) {
    // The bad path passes the form checks, so the request is accepted with 200 and the failure
    // shows up later as status error.
    ASSERT_EQ(
        call("POST", "/api/setup/install", form({{"driver", "sqlite"}, {"file", dir.file("no/dir/q.db")}})).status(),
        200);
    auto p = awaitInstalled();
    EXPECT_EQ(p["status"], "error");
    EXPECT_NE(p["error"].get<std::string>().find("Database connection failed"), std::string::npos);
    EXPECT_EQ(p["error"], "Database connection failed");  // the engine's own words stay in the log
    EXPECT_FALSE(std::filesystem::exists(dir.file("setup.json")));
}

}  // namespace
}  // namespace qv::web::shell_setup_test
