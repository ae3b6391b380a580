// The live database switch with all data, through the real executable on the MariaDB and
// Dovecot fixtures, watched while it runs: the copy is held on a table of A that only it
// reads (the test keeps that table locked), so the pause is certain, not a matter of size.
// Meanwhile the sync triggers answer 503 and a write-back job queued in A waits; after the
// cutover the job runs from B and reaches the IMAP server, and the restarted new-mail loop
// writes new mail into B.
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "integration/app/core_mail.hpp"
#include "sql/conn.hpp"
#include "sql/mysql.hpp"
#include "support/mailbox_wait.hpp"

namespace qv::desktop::coretest {
namespace {

using namespace std::chrono_literals;

// Read by the copy alone in this test (nothing here touches contacts), and copied before the
// write-back queue (tables go in name order).
constexpr const char* kHeldTable = "contact_label_map";

std::string mailText(const std::string& to, const std::string& subject) {
    return messageFromAda(to, subject, subject + "@switch.test", "Tue, 15 Dec 2026 10:00:00 +0000");
}

class CoreDBSwitchLive : public CoreWithAccounts {
protected:
    CoreDBSwitchLive() : CoreWithAccounts("swlive") {}

    qv::testing::RawResponse send(const std::string& method, const std::string& target, const std::string& body = {}) {
        return qv::testing::fetch(
            port_, method, target,
            {{"X-Core-Token", token_}, {"Content-Type", "application/json"}, {"Cookie", cookies_.at(user.address)}},
            body);
    }
    static nlohmann::json json(const qv::testing::RawResponse& r) {
        return nlohmann::json::parse(r.body, nullptr, false);
    }

    static std::shared_ptr<sql::Pool> openDatabase(const std::string& name) {
        const auto maria = qv::testing::mariadbServer();
        auto pool = sql::mysqldb::Open(sql::mysqldb::Target{maria.host, maria.port, maria.user, maria.password, name});
        EXPECT_TRUE(pool.ok()) << (pool ? "" : pool.error().message);
        return pool ? *pool : nullptr;
    }
    // The id of the account's message with this subject in db; 0 when not (yet) there.
    int64_t messageId(sql::Pool& db, const std::string& subject) {
        auto row = db.queryRow("SELECT id FROM messages WHERE email = ? AND subject = ?", user.address, subject);
        return row ? row->int64(0).value_or(0) : 0;
    }
    int64_t awaitMessage(sql::Pool& db, const std::string& subject, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int64_t id = 0;
        while ((id = messageId(db, subject)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(200ms);
        return id;
    }
    // The status of the account's set_seen jobs for message `id` in db, oldest first.
    std::vector<std::string> seenJobs(sql::Pool& db, int64_t id) {
        std::vector<std::string> out;
        auto rows =
            db.query("SELECT status, message_ids FROM imap_outbox WHERE email = ? AND op = 'set_seen' ORDER BY id",
                     user.address);
        EXPECT_TRUE(rows.ok()) << (rows ? "" : rows.error().message);
        while (rows && rows->next()) {
            auto ids = nlohmann::json::parse(rows->text(1).value_or(""), nullptr, false);
            if (ids.is_array() && ids.size() == 1 && ids[0] == id) out.push_back(rows->text(0).value_or(""));
        }
        return out;
    }
    bool seenOnServer(const std::string& subject) {
        for (const auto& m : qv::testing::mailboxMessages(user, "INBOX"))
            if (m.body.find(subject) != std::string::npos) return m.hasFlag("\\Seen");
        return false;
    }
    bool idleRunning() {
        const auto s = json(send("GET", "/api/sync/status"));
        return s.is_object() && s.value("idleRunning", false);
    }
    // The switch's state and the table its copy is on ("" when the status cannot be read).
    std::pair<std::string, std::string> switchState() {
        const auto s = json(send("GET", "/api/admin/db-config/migration-status"));
        if (!s.is_object() || !s.contains("progress")) return {};
        return {s.value("state", ""), s["progress"].value("currentTable", "")};
    }
    template <class F>
    static bool eventually(F&& ready, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ready()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(200ms);
        }
        return true;
    }
};

TEST_F(CoreDBSwitchLive, SyncRefusedWriteBackHeldAndMailFlowingAgainAfterTheCutover) {
    const auto maria = qv::testing::mariadbServer();
    auto env = imapEnv();
    useFreshMariaDB(env, "liveA");
    const std::string nameA = nlohmann::json::parse(qv::testing::readFile(env["DBCONFIG_PATH"]))["name"];
    qv::testing::deliverMessage(user.address, mailText(user.address, "switch-before"));
    startSignedIn(env, {&user});
    if (HasFatalFailure()) return;

    auto a = openDatabase(nameA);
    ASSERT_TRUE(a);
    const int64_t before = awaitMessage(*a, "switch-before", 60s);
    ASSERT_NE(before, 0) << "the sign-in's sync" << coreLog();
    // Started as the mail page starts it; the switch must bring it back by itself.
    ASSERT_EQ(send("POST", "/api/sync/start").status, 200) << coreLog();
    ASSERT_TRUE(eventually([&] { return idleRunning(); }, 30s)) << coreLog();
    ASSERT_FALSE(seenOnServer("switch-before"));

    // Held: the copy blocks on its first read of the table until it is unlocked.
    std::optional<sql::Conn> lock;
    {
        auto c = a->conn();
        ASSERT_TRUE(c.ok()) << c.error().message;
        lock.emplace(std::move(*c));
    }
    auto locked = lock->exec(std::string("LOCK TABLES `") + kHeldTable + "` WRITE");
    ASSERT_TRUE(locked.ok()) << locked.error().message;

    const std::string nameB = qv::testing::freshDatabase("liveB");
    const nlohmann::json settings = {
        {"host", maria.host}, {"port", maria.port}, {"name", nameB}, {"user", maria.user}, {"pass", maria.password}};
    auto started = qv::testing::fetch(port_, "POST", "/api/admin/db-config/switch",
                                      {{"X-Core-Token", token_},
                                       {"Content-Type", "application/json"},
                                       {"X-Transfer-Data", "true"},
                                       {"Cookie", cookies_.at(user.address)}},
                                      settings.dump());
    ASSERT_EQ(started.status, 202) << started.body << coreLog();

    const std::pair<std::string, std::string> held{"running", kHeldTable};
    ASSERT_TRUE(eventually([&] { return switchState() == held; }, 30s)) << coreLog();

    // The sync triggers are refused while the switch runs.
    for (const char* route : {"/api/sync", "/api/sync/start"}) {
        auto refused = send("POST", route);
        EXPECT_EQ(refused.status, 503) << route;
        EXPECT_EQ(json(refused)["error"], "Maintenance in progress — try again in a moment") << route;
    }
    EXPECT_FALSE(idleRunning()) << "the new-mail loops stand still during the copy";

    // Marked read now: the store (still A) changes and the job waits in A's queue,
    // unclaimed over several of the worker's half-second turns.
    auto marked = send("POST", "/api/messages/read?id=" + std::to_string(before) + "&read=true");
    ASSERT_EQ(marked.status, 200) << marked.body;
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(seenJobs(*a, before), std::vector<std::string>{"pending"});
    EXPECT_FALSE(seenOnServer("switch-before"));
    EXPECT_EQ(switchState(), held) << "still held";

    ASSERT_TRUE(lock->exec("UNLOCK TABLES").ok());
    lock.reset();
    nlohmann::json status;
    ASSERT_TRUE(eventually(
        [&] {
            status = json(send("GET", "/api/admin/db-config/migration-status"));
            return status.is_object() && (status["state"] == "done" || status["state"] == "error");
        },
        120s))
        << status.dump() << coreLog();
    ASSERT_EQ(status["state"], "done") << status.dump() << coreLog();
    EXPECT_EQ(status["progress"]["tablesDone"], status["progress"]["tablesTotal"]);
    // "done" is the copy's end; the cutover follows. The administrator's cookie reads on, from B.
    nlohmann::json info;
    EXPECT_TRUE(eventually(
        [&] {
            info = json(send("GET", "/api/admin/db-config"));
            return info.is_object() && info["name"] == nameB;
        },
        30s))
        << info.dump() << coreLog();
    EXPECT_TRUE(hasCoreLine(coreLog(), "[admin-db] stopped 1 IDLE loops for migration")) << coreLog();

    // The held job runs from B: recorded there, applied on the server; A's copy never ran.
    auto b = openDatabase(nameB);
    ASSERT_TRUE(b);
    EXPECT_TRUE(eventually([&] { return seenJobs(*b, before) == std::vector<std::string>{"done"}; }, 30s)) << coreLog();
    EXPECT_TRUE(eventually([&] { return seenOnServer("switch-before"); }, 10s));
    EXPECT_EQ(seenJobs(*a, before), std::vector<std::string>{"pending"}) << "A is no longer worked";

    // The loops are back, on B: new mail lands there and not in A.
    ASSERT_TRUE(eventually([&] { return idleRunning(); }, 30s)) << coreLog();
    // The loop first answers the server's news of the \Seen just written; mail that lands while
    // that pass re-enters IDLE waits for a later wake, which is not what is tested here.
    const std::string flagWake = "[sync] " + user.address + ": IDLE push notification received";
    // (None comes when the loop started after the flag had changed.)
    (void)eventually([&] { return hasCoreLine(coreLog(), flagWake); }, 5s);
    std::this_thread::sleep_for(1s);
    qv::testing::deliverMessage(user.address, mailText(user.address, "switch-after"));
    EXPECT_NE(awaitMessage(*b, "switch-after", 30s), 0) << coreLog();
    EXPECT_EQ(messageId(*a, "switch-after"), 0);
    auto again = send("POST", "/api/sync");
    EXPECT_EQ(again.status, 200) << again.body;

    a->close();
    b->close();
    EXPECT_TRUE(stopCore(*core_)) << coreLog();
}

}  // namespace
}  // namespace qv::desktop::coretest
