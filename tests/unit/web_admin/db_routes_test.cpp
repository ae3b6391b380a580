// The database switch routes without a target server: the current target, the refusals, and
// the job's way out of every failure before the cutover (flag cleared, loops back).
#include <atomic>
#include <condition_variable>

#include "support/test_env.hpp"
#include "unit/web_admin/admin_fixture.hpp"

namespace qv::web::admintest {

// Tests the routes that show, try and switch the database, using a target that can't be reached. A
// switch answers 202 at once and goes on in the background, so its outcome is read with
// statusWhenEnded(), which waits until the handler is idle and then asks the status route. The job
// calls the fixture's idle loop functions, which lets a test look at the maintenance flag in the
// middle of a switch or hold the job there.
class DBRoutesTest : public AdminRoutesTest {
protected:
    // The override file and the switch's record go to a folder of the test's own.
    void SetUp() override {
        // Has to come before the base SetUp(), which hands dbEnv to the handler while it builds
        // the router. A later change wouldn't reach it.
        dbEnv = config::mapEnv({{"DBCONFIG_PATH", settingsDir.file("dbconfig.json")}});
        AdminRoutesTest::SetUp();
    }
    qv::testing::TempDir settingsDir;
    nlohmann::json statusWhenEnded() {
        // Without this wait the route could still describe a job under way.
        dbHandler->waitIdle();
        auto w = call(kAdmin, "GET", "/api/admin/db-config/migration-status");
        EXPECT_EQ(w.status(), 200);
        return parsed(w);
    }
};

// Port 1 on the local machine, where no database is expected to listen, so connecting fails
// without outside help. The password is an unusual word, so a search of answers and logs can't
// find it by chance.
constexpr const char* kUnreachable = R"({"host":"127.0.0.1","port":1,"name":"qv","user":"u","pass":"secret-pw"})";

TEST_F(DBRoutesTest, TheCurrentTargetWithoutItsPassword) {
    auto w = call(kAdmin, "GET", "/api/admin/db-config");
    ASSERT_EQ(w.status(), 200);
    const auto d = parsed(w);
    // The expected values come from the open store itself, so the same checks hold on both
    // engines.
    const sql::PoolInfo t = handle()->target();
    EXPECT_EQ(d["host"], t.Host);
    EXPECT_EQ(d["port"], t.Port);
    EXPECT_EQ(d["name"], t.Name);
    EXPECT_EQ(d["user"], t.User);
    EXPECT_EQ(d["override"], false);
    // The key must be absent altogether, not just empty.
    EXPECT_FALSE(d.contains("pass"));
    // SQLite has no server to name, so the route gives "sqlite" as the host, port 0 and an empty
    // user.
    if (!onMariaDB()) {
        EXPECT_EQ(d["host"], "sqlite");
        EXPECT_EQ(d["port"], 0);
        EXPECT_EQ(d["user"], "");
    }
}

TEST_F(DBRoutesTest, MethodsAdministratorsAndBodies) {
    struct Case {
        const char* who;
        const char* method;
        const char* path;
        std::string body;
        int status;
        std::string error;
    };
    // The ordinary account sends a well-formed body, so only who is calling can explain its 403. A
    // port given as the text "3306" is refused, not converted, and [1] is valid JSON but not an
    // object.
    const std::vector<Case> cases = {
        {kUser, "GET", "/api/admin/db-config", "", 403, "Admin access required"},
        {kUser, "POST", "/api/admin/db-config", kUnreachable, 403, "Admin access required"},
        {kUser, "POST", "/api/admin/db-config/switch", kUnreachable, 403, "Admin access required"},
        {kUser, "GET", "/api/admin/db-config/migration-status", "", 403, "Admin access required"},
        {kAdmin, "DELETE", "/api/admin/db-config", "", 405, "Method not allowed"},
        {kAdmin, "GET", "/api/admin/db-config/switch", "", 405, "Method not allowed"},
        {kAdmin, "POST", "/api/admin/db-config", "not json", 400, "invalid request body"},
        {kAdmin, "POST", "/api/admin/db-config", R"({"host":"h","port":"3306"})", 400, "invalid request body"},
        {kAdmin, "POST", "/api/admin/db-config/switch", "[1]", 400, "invalid request body"},
    };
    for (const Case& c : cases) {
        auto w = call(c.who, c.method, c.path, c.body);
        EXPECT_EQ(w.status(), c.status) << c.method << " " << c.path;
        EXPECT_EQ(parsed(w)["error"], c.error) << c.method << " " << c.path;
    }
    // The status route accepts POST as well. It answers "none" because no case above got as far as
    // starting a job.
    auto none = call(kAdmin, "POST", "/api/admin/db-config/migration-status");
    EXPECT_EQ(parsed(none), nlohmann::json::parse(R"({"state":"none"})"));
}

TEST_F(DBRoutesTest, TestsReportTheirErrorInABody) {
    struct Case {
        std::string body;
        std::string error;
    };
    // Mistakes in the fields answer 200 with ok set to false. Values are trimmed, so " " counts as
    // empty, and the name is only reached in the third body, where host and user are filled in.
    for (const Case& c : {Case{R"({"host":" ","user":"u","name":"n"})", "host and user are required"},
                          Case{R"({"host":"h","user":"","name":"n"})", "host and user are required"},
                          Case{R"({"host":"h","user":"u","name":"  "})", "database name is required"}}) {
        auto w = call(kAdmin, "POST", "/api/admin/db-config", c.body);
        ASSERT_EQ(w.status(), 200);
        EXPECT_EQ(parsed(w)["ok"], false);
        EXPECT_EQ(parsed(w)["error"], c.error);
    }
    // Created before the request, so that what the connection attempt logs is captured.
    qv::testing::LogCapture log;
    auto w = call(kAdmin, "POST", "/api/admin/db-config", kUnreachable);
    EXPECT_EQ(parsed(w)["ok"], false);
    // The wording comes from the failed connection, so the test only asks that there is some.
    EXPECT_FALSE(parsed(w)["error"].get<std::string>().empty());
    EXPECT_EQ(w.body().find("secret-pw"), std::string::npos);
    EXPECT_EQ(log.count("secret-pw"), 0u);
}

TEST_F(DBRoutesTest, AFailedSwitchClearsTheFlagAndBringsTheLoopsBack) {
    // Atomic because the job changes them on another thread while the test body runs.
    std::atomic<bool> flagDuringStop{false};
    std::atomic<int> restarts{0};
    stopAllIdleLoops = [&](std::chrono::milliseconds wait) {
        EXPECT_EQ(wait, std::chrono::seconds(30));
        // Read inside the callback, this shows that the flag is already set when the loops are
        // told to stop.
        flagDuringStop = maintenance->InMaintenance();
        // Any number would do: the 3 comes back in the log line checked below.
        return 3;
    };
    startIdleLoopsForAllUsers = [&] { ++restarts; };
    const sql::PoolInfo before = handle()->target();
    qv::testing::LogCapture log;
    auto w = call(kAdmin, "POST", "/api/admin/db-config/switch", kUnreachable);
    ASSERT_EQ(w.status(), 202);
    // No transfer header was sent, so the answer says false.
    EXPECT_EQ(parsed(w), nlohmann::json::parse(R"({"status":"started","transfer":false})"));
    // From here on the job is over, so the flag, the restart count and the log no longer change.
    const auto d = statusWhenEnded();
    EXPECT_EQ(d["state"], "error");
    EXPECT_EQ(d["targetName"], "qv");
    EXPECT_EQ(d["targetHost"], "127.0.0.1");
    EXPECT_FALSE(d["progress"]["error"].get<std::string>().empty());
    EXPECT_TRUE(flagDuringStop);
    EXPECT_FALSE(maintenance->InMaintenance());
    // The loops must come back exactly once, though the switch failed.
    EXPECT_EQ(restarts, 1);
    EXPECT_TRUE(log.has("[admin-db] stopped 3 IDLE loops for migration"));
    EXPECT_EQ(log.count("[admin-db] target connection failed: "), 1u);
    EXPECT_EQ(log.count("secret-pw"), 0u);
    EXPECT_EQ(handle()->target().Name, before.Name) << "still on the old store";
    EXPECT_TRUE(call(kAdmin, "GET", "/api/admin/db-config").status() == 200) << "the session still stands";
}

TEST_F(DBRoutesTest, ASecondSwitchWhileOneRunsIsRefused) {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    // Holds the job at the point where it stops the loops, until the test sets `release`.
    stopAllIdleLoops = [&](std::chrono::milliseconds) {
        std::unique_lock lk(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        return 0;
    };
    ASSERT_EQ(call(kAdmin, "POST", "/api/admin/db-config/switch", kUnreachable).status(), 202);
    {
        // Makes sure the job has reached the callback before the second request goes out. The
        // condition also covers a signal sent before this wait began.
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered; }));
    }
    auto during = call(kAdmin, "GET", "/api/admin/db-config/migration-status");
    // An empty state means that a job exists. With none ever started the route answers "none".
    EXPECT_EQ(parsed(during)["state"], "") << "under way, not started copying";
    // Names another database, so the targetName read at the end tells which of the two jobs was
    // recorded.
    auto second = call(kAdmin, "POST", "/api/admin/db-config/switch",
                       R"({"host":"127.0.0.1","port":2,"name":"other","user":"u"})");
    EXPECT_EQ(second.status(), 409);
    EXPECT_EQ(parsed(second)["error"], "a database migration is already in progress");
    {
        // Set under the callback's mutex, so the job can't miss the change between checking and
        // sleeping.
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(statusWhenEnded()["targetName"], "qv") << "the first job stays the current one";
    EXPECT_EQ(call(kAdmin, "POST", "/api/admin/db-config/switch", kUnreachable).status(), 202)
        << "accepted again once the first ended";
}

TEST_F(DBRoutesTest, ATransferFromSQLiteFailsBeforeAnythingPauses) {
    if (onMariaDB()) GTEST_SKIP() << "an SQLite store only";
    std::atomic<int> stops{0};
    stopAllIdleLoops = [&](std::chrono::milliseconds) {
        ++stops;
        return 0;
    };
    // The header value is trimmed and read in any letter case, so " TRUE " asks for a transfer.
    auto w = call(kAdmin, "POST", "/api/admin/db-config/switch", kUnreachable, {{"X-Transfer-Data", " TRUE "}});
    ASSERT_EQ(w.status(), 202);
    EXPECT_EQ(parsed(w)["transfer"], true);
    const auto d = statusWhenEnded();
    EXPECT_EQ(d["state"], "error");
    EXPECT_NE(d["progress"]["error"].get<std::string>().find("SQLite"), std::string::npos);
    // The refusal comes before the loops are stopped, so the callback is never called.
    EXPECT_EQ(stops, 0);
    EXPECT_TRUE(handle()->isSQLite());
}

}  // namespace qv::web::admintest
