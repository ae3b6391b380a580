// The live database switch with all data, through the real executable on the MariaDB and
// Dovecot fixtures, watched while it runs: the copy is held on a table of A that only it
// reads (the test keeps that table locked), so the pause is certain, not a matter of size.
// Meanwhile the sync triggers answer 503, and so does a change (A takes no write from the start
// of the copy on); after the cutover the change is made on B, its write-back job runs from B
// and reaches the IMAP server, and the restarted new-mail loop writes new mail into B.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "integration/app/core_mail.hpp"
#include "sql/conn.hpp"
#include "sql/mysql.hpp"
#include "support/mailbox_wait.hpp"
#include "support/wait.hpp"

using qv::testing::waitUntil;

namespace qv::desktop::coretest::core_db_switch_live_test {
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
        int64_t id = 0;
        (void)waitUntil([&] { return (id = messageId(db, subject)) != 0; }, {.limit = limit, .every = 200ms});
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
    // Starts a switch with transfer to a fresh database; returns its name once the job is accepted.
    std::string startSwitchWithTransfer(const std::string& prefix) {
        const auto maria = qv::testing::mariadbServer();
        const std::string name = qv::testing::freshDatabase(prefix);
        const nlohmann::json settings = {
            {"host", maria.host}, {"port", maria.port}, {"name", name}, {"user", maria.user}, {"pass", maria.password}};
        auto started = qv::testing::fetch(port_, "POST", "/api/admin/db-config/switch",
                                          {{"X-Core-Token", token_},
                                           {"Content-Type", "application/json"},
                                           {"X-Transfer-Data", "true"},
                                           {"Cookie", cookies_.at(user.address)}},
                                          settings.dump());
        EXPECT_EQ(started.status, 202) << started.body << coreLog();
        return started.status == 202 ? name : std::string();
    }
};

TEST_F(CoreDBSwitchLive, SyncRefusedWriteBackHeldAndMailFlowingAgainAfterTheCutover) {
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
    ASSERT_TRUE(waitUntil([&] { return idleRunning(); }, {.limit = 30s, .every = 200ms})) << coreLog();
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

    const std::string nameB = startSwitchWithTransfer("liveB");
    ASSERT_FALSE(nameB.empty());

    const std::pair<std::string, std::string> held{"running", kHeldTable};
    ASSERT_TRUE(waitUntil([&] { return switchState() == held; }, {.limit = 30s, .every = 200ms})) << coreLog();

    // The sync triggers are refused while the switch runs.
    for (const char* route : {"/api/sync", "/api/sync/start"}) {
        auto refused = send("POST", route);
        EXPECT_EQ(refused.status, 503) << route;
        EXPECT_EQ(json(refused)["error"], "Maintenance in progress — try again in a moment") << route;
    }
    EXPECT_FALSE(idleRunning()) << "the new-mail loops stand still during the copy";

    // Marked read now: A is closed to writes since the copy began, so the change is refused
    // (and may be made again in a moment) rather than acknowledged and left behind in A.
    const std::string markRead = "/api/messages/read?id=" + std::to_string(before) + "&read=true";
    auto marked = send("POST", markRead);
    EXPECT_EQ(marked.status, 503) << marked.body;
    EXPECT_EQ(marked.header("Retry-After"), "5");
    const auto refusal = json(marked);
    EXPECT_TRUE(refusal.is_object() &&
                refusal.value("error", "") == "The database is being switched — try again in a moment")
        << marked.body;
    EXPECT_TRUE(seenJobs(*a, before).empty());
    EXPECT_FALSE(seenOnServer("switch-before"));
    EXPECT_EQ(switchState(), held) << "still held";

    ASSERT_TRUE(lock->exec("UNLOCK TABLES").ok());
    lock.reset();
    nlohmann::json status;
    ASSERT_TRUE(waitUntil(
        [&] {
            status = json(send("GET", "/api/admin/db-config/migration-status"));
            return status.is_object() && (status["state"] == "done" || status["state"] == "error");
        },
        {.limit = 120s, .every = 200ms}))
        << status.dump() << coreLog();
    ASSERT_EQ(status["state"], "done") << status.dump() << coreLog();
    EXPECT_EQ(status["progress"]["tablesDone"], status["progress"]["tablesTotal"]);
    // "done" comes once the server runs on B: the administrator's cookie reads on, from B.
    const auto info = json(send("GET", "/api/admin/db-config"));
    EXPECT_EQ(info["name"], nameB) << info.dump() << coreLog();
    EXPECT_TRUE(hasCoreLine(coreLog(), "[admin-db] stopped 1 IDLE loops for migration")) << coreLog();

    // Made again, the change lands in B and its job runs from B, onto the server; A saw none.
    auto markedAgain = send("POST", markRead);
    ASSERT_EQ(markedAgain.status, 200) << markedAgain.body;
    auto b = openDatabase(nameB);
    ASSERT_TRUE(b);
    EXPECT_TRUE(waitUntil([&] { return seenJobs(*b, before) == std::vector<std::string>{"done"}; },
                          {.limit = 30s, .every = 200ms}))
        << coreLog();
    EXPECT_TRUE(waitUntil([&] { return seenOnServer("switch-before"); }, {.limit = 10s, .every = 200ms}));
    EXPECT_TRUE(seenJobs(*a, before).empty()) << "A is no longer written";

    // The loops are back, on B: new mail lands there and not in A.
    ASSERT_TRUE(waitUntil([&] { return idleRunning(); }, {.limit = 30s, .every = 200ms})) << coreLog();
    // The loop first answers the server's news of the \Seen just written; mail that lands while
    // that pass re-enters IDLE waits for a later wake, which is not what is tested here.
    const std::string flagWake = "[sync] " + user.address + ": IDLE push notification received";
    // (None comes when the loop started after the flag had changed.)
    (void)waitUntil([&] { return hasCoreLine(coreLog(), flagWake); }, {.limit = 5s, .every = 200ms});
    std::this_thread::sleep_for(1s);  // back in IDLE: the loop shows no sign of it
    qv::testing::deliverMessage(user.address, mailText(user.address, "switch-after"));
    EXPECT_NE(awaitMessage(*b, "switch-after", 30s), 0) << coreLog();
    EXPECT_EQ(messageId(*a, "switch-after"), 0);
    auto again = send("POST", "/api/sync");
    EXPECT_EQ(again.status, 200) << again.body;

    a->close();
    b->close();
    EXPECT_TRUE(stopCore(*core_)) << coreLog();
}

// The check of a switch with transfer under load: one client creates notes and another sends
// chat messages, every few milliseconds, from before the switch until after it. Afterwards every
// id the API acknowledged is in the target with its own text, no id was given out twice, the
// writes the switch met were answered 503 with Retry-After, and the status said "done" only
// once the server wrote to the target.
TEST_F(CoreDBSwitchLive, NotesAndChatWrittenThroughoutTheSwitchAreAllInTheTarget) {
    auto env = imapEnv();
    useFreshMariaDB(env, "loadA");
    const std::string nameA = nlohmann::json::parse(qv::testing::readFile(env["DBCONFIG_PATH"]))["name"];
    startSignedIn(env, {&user});
    if (HasFatalFailure()) return;
    auto channel = send("POST", "/api/chat/channels/create", R"({"name":"switch-load"})");
    ASSERT_EQ(channel.status, 200) << channel.body;
    const int64_t conversation = json(channel)["id"];

    struct Writes {
        std::mutex mu;
        std::vector<std::pair<int64_t, std::string>> acknowledged;  // guarded by mu
        int refused = 0;                                            // guarded by mu
        std::vector<std::string> unexpected;                        // guarded by mu
        size_t count() {
            std::lock_guard lk(mu);
            return acknowledged.size();
        }
    } notes, chat;
    std::atomic<bool> stop{false};
    auto writer = [&](Writes& out, const std::string& route, std::function<nlohmann::json(const std::string&)> bodyOf) {
        return std::thread([&, route, bodyOf] {
            for (int n = 0; !stop; ++n) {
                const std::string text = route.substr(5, 4) + "-" + std::to_string(n);
                const auto r = send("POST", route, bodyOf(text).dump());
                const auto j = json(r);
                std::lock_guard lk(out.mu);
                if (r.status == 200 && j.contains("id")) {
                    out.acknowledged.emplace_back(j["id"].get<int64_t>(), text);
                } else if (r.status == 503 && r.header("Retry-After") == "5" && j.is_object() &&
                           j.value("error", "") == "The database is being switched — try again in a moment") {
                    ++out.refused;
                } else {
                    out.unexpected.push_back(std::to_string(r.status) + " " + r.body);
                }
                std::this_thread::sleep_for(2ms);  // a client's pace, not a wait
            }
        });
    };
    std::thread noteWriter = writer(notes, "/api/notes/create", [](const std::string& t) {
        return nlohmann::json{{"title", t}, {"body", t}};
    });
    std::thread chatWriter = writer(chat, "/api/chat/messages/send", [&](const std::string& t) {
        return nlohmann::json{{"conversation_id", conversation}, {"body_md", t}};
    });

    // The admin page's poll: at each "done", the database the server names, and the rows of A
    // at the first one.
    auto a = openDatabase(nameA);
    ASSERT_TRUE(a);
    auto rowsOfA = [&] {
        auto row = a->queryRow("SELECT (SELECT COUNT(*) FROM notes), (SELECT COUNT(*) FROM chat_messages)");
        return row ? std::pair{row->int64(0).value_or(-1), row->int64(1).value_or(-1)} : std::pair{-1L, -1L};
    };
    std::vector<std::string> namedAtDone, phases;
    std::optional<std::pair<int64_t, int64_t>> aAtDone;
    std::atomic<bool> ended{false};
    std::thread poller([&] {
        while (!stop) {
            const auto s = json(send("GET", "/api/admin/db-config/migration-status"));
            if (!s.is_object() || s.value("state", "") == "none") continue;
            const std::string phase = s.value("phase", "?");
            if (phases.empty() || phases.back() != phase) phases.push_back(phase);
            if (s.value("state", "") == "done") {
                namedAtDone.push_back(json(send("GET", "/api/admin/db-config")).value("name", ""));
                if (!aAtDone) aAtDone = rowsOfA();
            }
            if (s.value("state", "") == "done" || s.value("state", "") == "error") ended = true;
        }
    });

    ASSERT_TRUE(waitUntil([&] { return notes.count() >= 20 && chat.count() >= 20; }, {.limit = 30s, .every = 200ms}))
        << coreLog();
    const auto switchedAt = std::chrono::steady_clock::now();
    const std::string nameB = startSwitchWithTransfer("loadB");
    ASSERT_FALSE(nameB.empty());
    EXPECT_TRUE(waitUntil([&] { return ended.load(); }, {.limit = 120s, .every = 200ms})) << coreLog();
    const double switchSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - switchedAt).count();
    const size_t notesAtEnd = notes.count(), chatAtEnd = chat.count();
    EXPECT_TRUE(waitUntil([&] { return notes.count() >= notesAtEnd + 20 && chat.count() >= chatAtEnd + 20; },
                          {.limit = 30s, .every = 200ms}))
        << "writes go on after the switch" << coreLog();
    stop = true;
    noteWriter.join();
    chatWriter.join();
    poller.join();

    const auto status = json(send("GET", "/api/admin/db-config/migration-status"));
    ASSERT_EQ(status["state"], "done") << status.dump() << coreLog();
    auto b = openDatabase(nameB);
    ASSERT_TRUE(b);
    auto check = [&](Writes& w, const std::string& what, const std::string& query) {
        std::map<int64_t, std::string> inB;
        auto rows = b->query(query);
        EXPECT_TRUE(rows.ok());
        while (rows && rows->next()) inB[rows->int64(0).value_or(0)] = rows->text(1).value_or("");
        std::set<int64_t> ids;
        size_t twice = 0, missing = 0;
        for (const auto& [id, text] : w.acknowledged) {
            if (!ids.insert(id).second) ++twice;
            if (inB[id] != text) ++missing;
        }
        EXPECT_TRUE(w.unexpected.empty()) << what << ": " << w.unexpected.front();
        EXPECT_EQ(twice, 0u) << what << " ids given out twice";
        EXPECT_EQ(missing, 0u) << what << " acknowledged but not in the target with their text";
        EXPECT_GT(w.refused, 0) << what << ": the switch met no write";
        std::cout << "[switch check] " << what << ": " << w.acknowledged.size() << " acknowledged, " << missing
                  << " missing from the target, " << twice << " ids given twice, " << w.refused
                  << " answered 503 during the switch" << std::endl;
    };
    check(notes, "notes", "SELECT id, body FROM notes");
    check(chat, "chat messages", "SELECT id, body_md FROM chat_messages");

    ASSERT_FALSE(namedAtDone.empty());
    const auto namingB = std::count(namedAtDone.begin(), namedAtDone.end(), nameB);
    for (const auto& name : namedAtDone) EXPECT_EQ(name, nameB) << "\"done\" while the server named " << name;
    ASSERT_TRUE(aAtDone);
    EXPECT_EQ(rowsOfA(), *aAtDone) << "A took writes after \"done\"";
    std::string seen;
    for (const auto& p : phases) seen += (seen.empty() ? "" : " → ") + (p.empty() ? std::string("(preparing)") : p);
    std::cout << "[switch check] switch took " << switchSeconds << " s; phases seen: " << seen << "; \"done\" read "
              << namedAtDone.size() << " times, " << namingB << " of them naming the target" << std::endl;
    a->close();
    b->close();
    EXPECT_TRUE(stopCore(*core_)) << coreLog();
}

}  // namespace
}  // namespace qv::desktop::coretest::core_db_switch_live_test
