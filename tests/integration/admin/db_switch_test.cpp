// The live database switch against the MariaDB test server, through the admin routes: from the
// SQLite store to a database created on demand, and (registered again with the store on
// MariaDB) from one MariaDB database to another with all data.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "notes/guide.hpp"
#include "sql/conn.hpp"
#include "sql/connect.hpp"
#include "sql/db_switch.hpp"
#include "sql/errors.hpp"
#include "sql/mail_counts.hpp"
#include "sql/mysql.hpp"
#include "store/files/file_shares.hpp"
#include "store/files/sheet_ops.hpp"
#include "store/files/user_files.hpp"
#include "store/mail/labels.hpp"
#include "store/notes/notes.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"
#include "support/wait.hpp"
#include "unit/web_admin/admin_fixture.hpp"

using qv::testing::waitUntil;
using namespace std::chrono_literals;

namespace qv::web::admintest::db_switch_test {

// Forwards loopback connections to a server until told to stall: from then on it passes nothing
// either way and keeps every connection open, as a server that stops answering.
class StallingProxy {
public:
    StallingProxy(const std::string& host, int64_t port) : upstreamPort_(static_cast<uint16_t>(port)) {
        upstreamHost_ = host == "localhost" ? "127.0.0.1" : host;
        const qv::testing::LoopbackListener l = qv::testing::listenOnLoopback(16);
        listener_ = l.fd;
        port_ = l.port;
        threads_.emplace_back([this] { acceptLoop(); });
    }
    ~StallingProxy() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        for (auto& t : threads_) t.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    void stall() { stalled_ = true; }

private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(upstreamPort_);
            ::inet_pton(AF_INET, upstreamHost_.c_str(), &a.sin_addr);
            if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            threads_.emplace_back([this, client, server] { pump(client, server); });
        }
    }
    void pump(int client, int server) {
        char buf[1 << 16];
        while (!stop_) {
            if (stalled_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0 || stalled_) continue;
            bool closed = false;
            for (int i = 0; i < 2 && !closed; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    closed = true;
                    break;
                }
                const int to = i == 0 ? server : client;
                for (ssize_t off = 0; off < n;) {
                    const ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
                    if (w <= 0) {
                        closed = true;
                        break;
                    }
                    off += w;
                }
            }
            if (closed) break;
        }
        ::close(client);
        ::close(server);
    }

    std::string upstreamHost_;
    uint16_t upstreamPort_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false}, stalled_{false};
    std::vector<std::thread> threads_;  // the accept loop adds to it; joined after it ends
};

}  // namespace qv::web::admintest::db_switch_test

namespace qv::web::admintest {

namespace fs = std::filesystem;

class DBSwitchTest : public AdminRoutesTest {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("qv-dbswitch-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        dbEnv = config::mapEnv({{"DBCONFIG_PATH", (dir / "dbconfig.json").string()}});
        AdminRoutesTest::SetUp();
    }
    void TearDown() override {
        AdminRoutesTest::TearDown();
        fs::remove_all(dir);
    }

    std::string settings(const std::string& name) const {
        const auto maria = qv::testing::mariadbServer();
        nlohmann::json j{
            {"host", maria.host}, {"port", maria.port}, {"name", name}, {"user", maria.user}, {"pass", maria.password}};
        return j.dump();
    }
    nlohmann::json endedStatus() {
        dbHandler->waitIdle();
        return parsed(call(kAdmin, "GET", "/api/admin/db-config/migration-status"));
    }
    // Row counts of every base table of a pool's database.
    static std::map<std::string, int64_t> tableCounts(sql::Pool& db) {
        std::map<std::string, int64_t> out;
        auto rows = db.query(
            "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'BASE "
            "TABLE'");
        EXPECT_TRUE(rows.ok());
        std::vector<std::string> names;
        while (rows && rows->next()) names.push_back(rows->text(0).value_or(""));
        for (const auto& n : names) {
            auto c = db.queryRow("SELECT COUNT(*) FROM `" + n + "`");
            out[n] = c ? c->int64(0).value_or(-1) : -1;
        }
        return out;
    }
    std::shared_ptr<sql::Pool> openOn(const std::string& name) {
        const auto maria = qv::testing::mariadbServer();
        sql::mysqldb::Target t{maria.host, maria.port, maria.user, maria.password, name};
        auto pool = sql::mysqldb::Open(t);
        EXPECT_TRUE(pool.ok());
        return *pool;
    }

    std::string currentName() {
        auto row = db().queryRow("SELECT DATABASE()");
        EXPECT_TRUE(row.ok());
        return row ? row->text(0).value_or("") : "";
    }
    nlohmann::json status() { return parsed(call(kAdmin, "GET", "/api/admin/db-config/migration-status")); }
    // The status once the copy has reached `table` (or the job failed); a test failure after 60 s.
    nlohmann::json statusAtTable(const std::string& table) {
        nlohmann::json s;
        EXPECT_TRUE(waitUntil(
            [&] {
                s = status();
                return s["progress"]["currentTable"] == table || s["state"] == "error";
            },
            std::chrono::seconds(60)))
            << s.dump();
        return s;
    }
    // Holds `table` of database `name` locked on a connection of its own until the result goes;
    // the copy stops at its first read of it.
    struct HeldTable {
        std::shared_ptr<sql::Pool> pool;
        std::optional<sql::Conn> conn;
        void release() {
            if (!conn) return;
            EXPECT_TRUE(conn->exec("UNLOCK TABLES").ok());
            conn.reset();
            pool->close();
        }
        ~HeldTable() { release(); }
    };
    std::unique_ptr<HeldTable> hold(const std::string& name, const std::string& table) {
        auto held = std::make_unique<HeldTable>();
        held->pool = openOn(name);
        auto c = held->pool->conn();
        EXPECT_TRUE(c.ok());
        held->conn.emplace(std::move(*c));
        auto locked = held->conn->exec("LOCK TABLES `" + table + "` WRITE");
        EXPECT_TRUE(locked.ok()) << locked.error().message;
        return held;
    }
    // Titles of notes by id in a pool's database.
    static std::map<int64_t, std::string> noteTitles(sql::Pool& p) {
        std::map<int64_t, std::string> out;
        auto rows = p.query("SELECT id, title FROM notes");
        EXPECT_TRUE(rows.ok());
        while (rows && rows->next()) out[rows->int64(0).value_or(0)] = rows->text(1).value_or("");
        return out;
    }
    static int64_t nextNoteId(sql::Pool& p) {
        auto row = p.queryRow(
            "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
            "'notes'");
        EXPECT_TRUE(row.ok());
        return row ? row->int64(0).value_or(0) : 0;
    }

    fs::path dir;
};

// Copied after notes (tables go in name order) and read by nothing else here: held locked in
// the source, it holds the copy.
constexpr const char* kHeldTable = "user_files";

TEST_F(DBSwitchTest, FromSQLiteToADatabaseCreatedOnDemand) {
    if (onMariaDB()) GTEST_SKIP() << "starts on the SQLite store";
    const auto maria = qv::testing::mariadbServer();
    const std::string name = maria.databasePrefix + "sw_" + std::to_string(::getpid());
    // Held while the loops stop, to read the state of a job under way.
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    stopAllIdleLoops = [&](std::chrono::milliseconds) {
        std::unique_lock lk(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        return 0;
    };
    qv::testing::LogCapture log;
    auto w = call(kAdmin, "POST", "/api/admin/db-config/switch", settings("`" + name + "`"));
    ASSERT_EQ(w.status(), 202);
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered; }));
    }
    EXPECT_EQ(parsed(call(kAdmin, "GET", "/api/admin/db-config/migration-status"))["state"], "");
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    dbHandler->waitIdle();
    // The sessions stayed behind in the SQLite file: the new store is read through the handle.
    EXPECT_TRUE(log.has("[admin-db] switch complete → " + maria.host + ":" + std::to_string(maria.port) + "/" + name));
    EXPECT_EQ(log.count("[admin-db] WARNING"), 0u);

    EXPECT_FALSE(handle()->isSQLite()) << "the store handle now holds the MariaDB pool";
    EXPECT_EQ(handle()->target().Name, name) << "backticks are no part of a database name here";
    // The new store carries the schema and answers the dialect's statements.
    auto users = handle()->pool()->query("SELECT COUNT(*) FROM users");
    ASSERT_TRUE(users.ok()) << users.error().message;

    const fs::path file = dir / "dbconfig.json";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\n  \"host\""), std::string::npos) << text.str();
    auto saved = config::LoadDBOverride(dbEnv);
    ASSERT_TRUE(saved.ok() && saved->has_value());
    EXPECT_EQ((*saved)->name, name);
    EXPECT_EQ((*saved)->pass, maria.password);
}

TEST_F(DBSwitchTest, ATransferFromSQLiteFailsBeforeTheMaintenancePause) {
    if (onMariaDB()) GTEST_SKIP() << "starts on the SQLite store";
    const auto maria = qv::testing::mariadbServer();
    // Never created: the job ends before it tests the target.
    const std::string name = maria.databasePrefix + "swsq_" + std::to_string(::getpid());
    std::atomic<int> stops{0}, restarts{0};
    stopAllIdleLoops = [&](std::chrono::milliseconds) {
        ++stops;
        return 0;
    };
    startIdleLoopsForAllUsers = [&] { ++restarts; };
    auto w = call(kAdmin, "POST", "/api/admin/db-config/switch", settings(name), {{"X-Transfer-Data", "true"}});
    ASSERT_EQ(w.status(), 202);
    const auto d = endedStatus();
    EXPECT_EQ(d["state"], "error");
    EXPECT_NE(d["progress"]["error"].get<std::string>().find("MariaDB/MySQL source"), std::string::npos) << d.dump();
    EXPECT_EQ(stops, 0) << "no loop stopped for a transfer that cannot run";
    EXPECT_EQ(restarts, 0);
    EXPECT_FALSE(maintenance->InMaintenance());
    EXPECT_TRUE(handle()->isSQLite());
    auto catalogue = openOn("information_schema");
    auto created = catalogue->queryRow("SELECT COUNT(*) FROM SCHEMATA WHERE SCHEMA_NAME = ?", name);
    catalogue->close();
    ASSERT_TRUE(created.ok()) << created.error().message;
    EXPECT_EQ(created->int64(0).value_or(-1), 0) << "the target was never touched";
}

TEST_F(DBSwitchTest, FromOneMariaDBDatabaseToAnotherWithAllData) {
    if (!onMariaDB()) GTEST_SKIP() << "starts on a MariaDB store";
    // Mail rows of 100 KB: together several times the largest packet a batch may take.
    const std::string body(100 * 1024, 'm');
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE(db().exec("INSERT INTO messages (email, subject, body_text) VALUES (?, ?, ?)", kUser,
                              "s" + std::to_string(i), body)
                        .ok());
    // An event with a generated column beside it: the target computes that column itself.
    ASSERT_TRUE(db().exec("INSERT INTO calendars (email, name) VALUES (?, 'Work')", kUser).ok());
    ASSERT_TRUE(
        db().exec(
                "INSERT INTO calendar_events (calendar_id, title, start_at, end_at, created_by) "
                "SELECT id, 'Trip', '2026-03-01 08:00:00', '2026-03-09 18:00:00', email FROM calendars WHERE email = ?",
                kUser)
            .ok());
    const std::string target = qv::testing::freshDatabase("swB");
    auto w = call(kAdmin, "POST", "/api/admin/db-config/switch", settings(target), {{"X-Transfer-Data", "true"}});
    ASSERT_EQ(w.status(), 202);
    EXPECT_EQ(parsed(w)["transfer"], true);
    const auto d = endedStatus();
    ASSERT_EQ(d["state"], "done") << d.dump();
    EXPECT_EQ(d["progress"]["tablesDone"], d["progress"]["tablesTotal"]);
    EXPECT_GT(d["progress"]["tablesTotal"].get<int>(), 10);

    auto b = openOn(target);
    auto fromA = tableCounts(db());
    auto inB = tableCounts(*b);
    for (const auto& [table, n] : fromA) EXPECT_EQ(inB[table], n) << table;
    EXPECT_EQ(inB["messages"], 400);
    auto span = b->queryRow("SELECT long_span FROM calendar_events WHERE title = 'Trip'");
    ASSERT_TRUE(span.ok()) << span.error().message;
    EXPECT_EQ(span->int64(0).value_or(-1), 1);
    b->close();

    // The same session goes on, now read from B.
    auto info = call(kAdmin, "GET", "/api/admin/db-config");
    ASSERT_EQ(info.status(), 200);
    EXPECT_EQ(parsed(info)["name"], target);
    EXPECT_EQ(parsed(info)["override"], true);
}

TEST_F(DBSwitchTest, ATransferOntoAnEmptyDatabaseCarriesTheFilesAreaByteForByte) {
    if (!onMariaDB()) GTEST_SKIP() << "starts on a MariaDB store";
    // A document with text of every width, a sheet with its log position, and shares of both.
    const std::string docBody = "Résumé — 日本語 🎉\n" + std::string(70 * 1024, 'd');
    auto doc = store::CreateUserFileDoc(db(), kUser, "Plan", "doc", docBody, 0);
    ASSERT_TRUE(doc.ok()) << doc.error().message;
    auto sheet = store::CreateUserFileDoc(db(), kUser, "Budget", "sheet", "{\"cells\":{\"A1\":\"=1+1\"}}", 0);
    ASSERT_TRUE(sheet.ok()) << sheet.error().message;
    ASSERT_TRUE(store::SetFileShares(db(), *doc, kUser, {{*doc, kAdmin, true}}).ok());
    ASSERT_TRUE(store::SetFileShares(db(), *sheet, kUser, {{*sheet, kOther, false}}).ok());
    ASSERT_TRUE(store::AppendSheetOps(db(), *sheet, kUser, {{"set", "{\"v\":1}"}, {"set", "{\"v\":2}"}}).ok());
    ASSERT_TRUE(store::SetSheetSnapshotSeq(db(), *sheet, 2).ok());

    const std::string target = qv::testing::freshDatabase("swF");
    auto w = call(kAdmin, "POST", "/api/admin/db-config/switch", settings(target), {{"X-Transfer-Data", "true"}});
    ASSERT_EQ(w.status(), 202);
    const auto d = endedStatus();
    ASSERT_EQ(d["state"], "done") << d.dump();

    auto b = openOn(target);
    auto fromA = tableCounts(db());
    auto inB = tableCounts(*b);
    for (const auto& [table, n] : fromA) {
        ASSERT_TRUE(inB.count(table)) << table << " was never made on the target";
        EXPECT_EQ(inB[table], n) << table;
    }
    EXPECT_EQ(d["progress"]["tablesTotal"].get<size_t>(), fromA.size()) << "every table of the source was copied";
    // Every row of the files area, byte for byte.
    const std::vector<std::string> dumps = {
        "SELECT id, email, name, ext, kind, size, HEX(body), folder_id FROM user_files ORDER BY id",
        "SELECT file_id, shared_with, can_edit FROM file_shares ORDER BY file_id, shared_with",
        "SELECT file_id, seq FROM sheet_snapshots ORDER BY file_id",
        "SELECT file_id, seq, author, command, params FROM sheet_ops ORDER BY file_id, seq"};
    for (const auto& q : dumps) {
        auto rowsOf = [&](sql::Pool& p) {
            std::vector<std::string> out;
            auto rows = p.query(q);
            EXPECT_TRUE(rows.ok()) << q << ": " << rows.error().message;
            while (rows && rows->next()) {
                std::string line;
                for (int i = 0; i < static_cast<int>(rows->columns().size()); ++i)
                    line += rows->text(i).value_or("<null>") + "|";
                out.push_back(line);
            }
            return out;
        };
        const auto a = rowsOf(db());
        EXPECT_FALSE(a.empty()) << q;
        EXPECT_EQ(rowsOf(*b), a) << q;
    }
    b->close();
    // And through the store, now on the target.
    auto readBack = store::GetUserFile(*handle()->pool(), kUser, *doc);
    ASSERT_TRUE(readBack.ok()) << readBack.error().message;
    EXPECT_EQ(readBack->Body, docBody);
    auto seq = store::GetSheetSnapshotSeq(*handle()->pool(), *sheet);
    ASSERT_TRUE(seq.ok());
    EXPECT_EQ(*seq, 2);
}

TEST_F(DBSwitchTest, ASourceTableTheTargetCannotTakeFailsTheJobWithItsName) {
    if (!onMariaDB()) GTEST_SKIP() << "starts on a MariaDB store";
    ASSERT_TRUE(db().exec("CREATE TABLE zz_keepsakes (id BIGINT AUTO_INCREMENT PRIMARY KEY, note TEXT)").ok());
    ASSERT_TRUE(db().exec("INSERT INTO zz_keepsakes (note) VALUES ('only here')").ok());
    const std::string target = qv::testing::freshDatabase("swX");
    {
        // A view of that name on the target: the table cannot be made there.
        auto b = openOn(target);
        ASSERT_TRUE(b->exec("CREATE VIEW zz_keepsakes AS SELECT 1 AS id").ok());
        b->close();
    }
    qv::testing::LogCapture log;
    auto w = call(kAdmin, "POST", "/api/admin/db-config/switch", settings(target), {{"X-Transfer-Data", "true"}});
    ASSERT_EQ(w.status(), 202);
    const auto d = endedStatus();
    (void)db().exec("DROP TABLE zz_keepsakes");
    EXPECT_EQ(d["state"], "error") << d.dump();
    EXPECT_EQ(d["progress"]["error"].get<std::string>().rfind("create zz_keepsakes on the target: ", 0), 0u)
        << d.dump();
    EXPECT_EQ(d["progress"]["tablesDone"], 0) << "nothing is copied before every table exists";
    EXPECT_FALSE(log.has("switch complete"));
    auto info = parsed(call(kAdmin, "GET", "/api/admin/db-config"));
    EXPECT_NE(info["name"], target) << "still on the old database";
}

TEST_F(DBSwitchTest, TheTargetNeverHandsOutAnIdTheSourceGaveOut) {
    if (!onMariaDB()) GTEST_SKIP() << "starts on a MariaDB store";
    // Ids given out and no longer in the source: a table emptied before the copy, whose copy
    // has no row to carry its counter.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(db().exec("INSERT INTO contact_labels (email, name, slug) VALUES (?, ?, ?)", kUser,
                              "L" + std::to_string(i), "l" + std::to_string(i))
                        .ok());
    ASSERT_TRUE(db().exec("DELETE FROM contact_labels").ok());
    auto sourceNext = [&](const std::string& table) {
        auto row = db().queryRow(
            "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
            table);
        EXPECT_TRUE(row.ok());
        return row ? row->int64(0).value_or(0) : 0;
    };
    const int64_t labelsNext = sourceNext("contact_labels");
    ASSERT_GT(labelsNext, 5);

    const std::string target = qv::testing::freshDatabase("swI");
    auto w = call(kAdmin, "POST", "/api/admin/db-config/switch", settings(target), {{"X-Transfer-Data", "true"}});
    ASSERT_EQ(w.status(), 202);
    ASSERT_EQ(endedStatus()["state"], "done");

    auto b = openOn(target);
    ASSERT_TRUE(b->exec("INSERT INTO contact_labels (email, name, slug) VALUES (?, 'New', 'new')", kUser).ok());
    auto label = b->queryRow("SELECT id FROM contact_labels WHERE slug = 'new'");
    ASSERT_TRUE(label.ok());
    EXPECT_GE(label->int64(0).value_or(0), labelsNext) << "an emptied table's ids are not given out again";
    b->close();
}

TEST_F(DBSwitchTest, ATransferIntoTheDatabaseInUseIsRefusedBeforeAnyWipe) {
    if (!onMariaDB()) GTEST_SKIP() << "starts on a MariaDB store";
    auto current = db().queryRow("SELECT DATABASE()");
    ASSERT_TRUE(current.ok());
    std::atomic<int> restarts{0};
    startIdleLoopsForAllUsers = [&] { ++restarts; };
    auto w = call(kAdmin, "POST", "/api/admin/db-config/switch", settings(current->text(0).value_or("")),
                  {{"X-Transfer-Data", "true"}});
    ASSERT_EQ(w.status(), 202);
    const auto d = endedStatus();
    EXPECT_EQ(d["state"], "error");
    EXPECT_NE(d["progress"]["error"].get<std::string>().find("database in use"), std::string::npos);
    auto users = db().queryRow("SELECT COUNT(*) FROM users");
    ASSERT_TRUE(users.ok());
    EXPECT_EQ(users->int64(0).value_or(0), 4) << "nothing wiped";
    EXPECT_FALSE(maintenance->InMaintenance());
    EXPECT_EQ(restarts, 1);
}

TEST_F(DBSwitchTest, AWriteDuringTheCopyIsRefusedInsteadOfLeftBehind) {
    if (!onMariaDB()) GTEST_SKIP() << "starts on a MariaDB store";
    auto before = store::CreateNote(db(), kUser, "before", "written before the switch");
    ASSERT_TRUE(before.ok()) << before.error().message;
    const std::string source = currentName();
    auto held = hold(source, kHeldTable);
    const std::string target = qv::testing::freshDatabase("swW");
    auto w = call(kAdmin, "POST", "/api/admin/db-config/switch", settings(target), {{"X-Transfer-Data", "true"}});
    ASSERT_EQ(w.status(), 202);
    const nlohmann::json during = statusAtTable(kHeldTable);
    ASSERT_FALSE(HasFailure()) << during.dump();
    EXPECT_EQ(during["state"], "running") << during.dump();
    EXPECT_EQ(during["phase"], "copying") << during.dump();
    EXPECT_EQ(during["progress"]["phase"], "copying");

    // A write as a request makes it, on the pool the store handle serves: refused, so never
    // acknowledged. Reads go on.
    auto refused = store::CreateNote(*handle()->pool(), kUser, "during", "written during the copy");
    ASSERT_FALSE(refused.ok()) << "acknowledged as note " << *refused << " while its table was already copied";
    EXPECT_TRUE(refused.error().is(sql::kClosed)) << refused.error().message;
    auto read = store::GetNote(*handle()->pool(), kUser, *before);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read->Title, "before");
    EXPECT_EQ(parsed(call(kAdmin, "GET", "/api/admin/db-config"))["name"], handle()->target().Name)
        << "still the source";
    EXPECT_EQ(handle()->pool().get(), &db()) << "still the source";

    held->release();
    const auto d = endedStatus();
    ASSERT_EQ(d["state"], "done") << d.dump();
    EXPECT_EQ(d["phase"], "done");
    EXPECT_EQ(parsed(call(kAdmin, "GET", "/api/admin/db-config"))["name"], target);

    // On the target writes go through; the old store takes none any more, also from work that
    // still holds its pool.
    auto after = store::CreateNote(*handle()->pool(), kUser, "after", "written after the switch");
    ASSERT_TRUE(after.ok()) << after.error().message;
    EXPECT_GT(*after, *before);
    auto late = store::CreateNote(db(), kUser, "late", "written to the old store");
    ASSERT_FALSE(late.ok()) << "the old store acknowledged note " << *late;
    EXPECT_TRUE(late.error().is(sql::kClosed)) << late.error().message;

    auto b = openOn(target);
    auto inB = noteTitles(*b);
    b->close();
    EXPECT_EQ(inB[*before], "before");
    EXPECT_EQ(inB[*after], "after");
    for (const auto& [id, title] : noteTitles(db())) EXPECT_EQ(inB[id], title) << "note " << id << " left behind";
}

// The cutover held on the target (its counting triggers are made again there, and the test
// keeps one of their tables locked): the status says "switching", not "done", while the server
// still runs on the source, and writes are still refused; "done" follows the move.
TEST_F(DBSwitchTest, TheStatusSaysSwitchingUntilTheServerHasMovedAndDoneOnlyThen) {
    if (!onMariaDB()) GTEST_SKIP() << "starts on a MariaDB store";
    const std::string source = currentName();
    auto heldCopy = hold(source, kHeldTable);
    const std::string target = qv::testing::freshDatabase("swS");
    auto w = call(kAdmin, "POST", "/api/admin/db-config/switch", settings(target), {{"X-Transfer-Data", "true"}});
    ASSERT_EQ(w.status(), 202);
    nlohmann::json s = statusAtTable(kHeldTable);
    ASSERT_FALSE(HasFailure()) << s.dump();
    // Copied already and written by nobody until the cutover makes its triggers again.
    auto heldCutover = hold(target, "message_labels");
    heldCopy->release();
    ASSERT_TRUE(waitUntil(
        [&] {
            s = status();
            return s["phase"] == "switching" || s["state"] == "done" || s["state"] == "error";
        },
        60s))
        << s.dump();
    EXPECT_EQ(s["phase"], "switching") << s.dump();
    EXPECT_EQ(s["state"], "running") << "\"done\" before the server moved: " << s.dump();
    EXPECT_EQ(s["progress"]["tablesDone"], s["progress"]["tablesTotal"]) << "the copy is complete";
    EXPECT_EQ(parsed(call(kAdmin, "GET", "/api/admin/db-config"))["name"], handle()->target().Name)
        << "still the source";
    EXPECT_EQ(handle()->pool().get(), &db()) << "still the source";
    auto refused = store::CreateNote(*handle()->pool(), kUser, "cutover", "written during the cutover");
    ASSERT_FALSE(refused.ok()) << "acknowledged as note " << *refused << " before the server moved";
    EXPECT_TRUE(refused.error().is(sql::kClosed)) << refused.error().message;

    heldCutover->release();
    const auto d = endedStatus();
    ASSERT_EQ(d["state"], "done") << d.dump();
    EXPECT_EQ(d["phase"], "done");
    EXPECT_EQ(handle()->target().Name, target);
    EXPECT_EQ(parsed(call(kAdmin, "GET", "/api/admin/db-config"))["name"], target);
}

// Writers keep creating notes from before the switch until after it: every note acknowledged is
// in the target with its own text, no id is given out twice (the guide note the cutover seeds
// included), and the status says "done" only once the store handle serves the target.
TEST_F(DBSwitchTest, NotesWrittenThroughoutASwitchAreAllInTheTargetUnderIdsOfTheirOwn) {
    if (!onMariaDB()) GTEST_SKIP() << "starts on a MariaDB store";
    sql::setSeedMarkdownGuideNote(&notes::SeedMarkdownGuideNote);
    struct NoSeed {
        ~NoSeed() { sql::setSeedMarkdownGuideNote(nullptr); }
    } noSeed;
    const std::string target = qv::testing::freshDatabase("swN");

    std::mutex mu;
    std::vector<std::pair<int64_t, std::string>> acknowledged;  // guarded by mu
    std::vector<std::string> otherErrors;                       // guarded by mu
    int refused = 0;                                            // guarded by mu
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int n = 0; !stop; ++n) {
            const std::string text = "w" + std::to_string(n);
            auto id = store::CreateNote(*handle()->pool(), kUser, text, text);
            {
                std::lock_guard lk(mu);
                if (id) {
                    acknowledged.emplace_back(*id, text);
                } else if (id.error().is(sql::kClosed)) {
                    ++refused;
                } else {
                    otherErrors.push_back(id.error().message);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pace, not a wait
        }
    });
    auto written = [&] {
        std::lock_guard lk(mu);
        return acknowledged.size();
    };
    // The admin page's poll: what the handle served whenever the status said "done", and the
    // phases in the order they came.
    std::vector<std::string> servedAtDone, phases;
    int64_t sourceNotesAtDone = -1;
    std::thread poller([&] {
        while (!stop) {
            const auto s = status();
            const std::string phase = s.value("phase", "");
            if (phases.empty() || phases.back() != phase) phases.push_back(phase);
            if (s["state"] == "done") {
                servedAtDone.push_back(handle()->target().Name);
                if (sourceNotesAtDone < 0) sourceNotesAtDone = static_cast<int64_t>(noteTitles(db()).size());
            }
        }
    });

    ASSERT_TRUE(waitUntil([&] { return written() >= 20; }, 60s));
    auto w = call(kAdmin, "POST", "/api/admin/db-config/switch", settings(target), {{"X-Transfer-Data", "true"}});
    ASSERT_EQ(w.status(), 202);
    const auto d = endedStatus();
    const size_t atEnd = written();
    EXPECT_TRUE(waitUntil([&] { return written() >= atEnd + 20; }, 60s)) << "writes go on after the switch";
    stop = true;
    writer.join();
    poller.join();
    ASSERT_EQ(d["state"], "done") << d.dump();

    EXPECT_TRUE(otherErrors.empty()) << otherErrors.front();
    EXPECT_GT(refused, 0) << "the writer met the closed gate";
    std::set<int64_t> ids;
    for (const auto& [id, text] : acknowledged) EXPECT_TRUE(ids.insert(id).second) << "id " << id << " given twice";
    auto b = openOn(target);
    auto inB = noteTitles(*b);
    size_t missing = 0;
    for (const auto& [id, text] : acknowledged)
        if (inB[id] != text) ++missing;
    EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged notes";
    // The guide the cutover seeded comes after every id the source gave out.
    auto guide = b->queryRow("SELECT id FROM notes WHERE title = ?", std::string(notes::kGuideTitle));
    ASSERT_TRUE(guide.ok()) << "the cutover seeded the guide";
    const int64_t guideId = guide->int64(0).value_or(0);
    EXPECT_EQ(ids.count(guideId), 0u) << "the guide took acknowledged note " << guideId;
    EXPECT_GE(guideId, nextNoteId(db())) << "the source gave out ids up to " << nextNoteId(db()) - 1;
    b->close();

    ASSERT_FALSE(servedAtDone.empty());
    for (const auto& name : servedAtDone) EXPECT_EQ(name, target) << "\"done\" while the server used " << name;
    EXPECT_EQ(static_cast<int64_t>(noteTitles(db()).size()), sourceNotesAtDone)
        << "the source took writes after \"done\"";
    // Never back to an earlier phase.
    const std::vector<std::string> order = {"", "copying", "switching", "done"};
    size_t at = 0;
    for (const auto& p : phases) {
        auto it = std::find(order.begin() + static_cast<long>(at), order.end(), p);
        ASSERT_NE(it, order.end()) << "phase " << p << " out of order";
        at = static_cast<size_t>(it - order.begin());
    }
}

// The settings for the next start are saved while the source takes no write, before the server
// moves; a save that fails fails the switch, and the server stays on the source, taking writes.
TEST_F(DBSwitchTest, AFailedSaveOfTheSettingsFailsTheSwitchAndLeavesTheServerOnTheSource) {
    // A folder where the file would go: it cannot be written.
    fs::create_directories(dir / "dbconfig.json" / "in-the-way");
    const bool transfer = onMariaDB();
    const sql::PoolInfo before = handle()->target();
    sql::Pool* const source = &db();
    const std::string target = qv::testing::freshDatabase("swP");
    qv::testing::LogCapture log;
    auto w = call(kAdmin, "POST", "/api/admin/db-config/switch", settings(target),
                  {{"X-Transfer-Data", transfer ? "true" : "false"}});
    ASSERT_EQ(w.status(), 202);
    const auto d = endedStatus();
    EXPECT_EQ(d["state"], "error") << d.dump();
    const std::string error = d["progress"].value("error", "");
    EXPECT_EQ(error.rfind("cutover failed (still on the old database): could not save dbconfig.json: ", 0), 0u)
        << error;
    EXPECT_NE(log.text().find("[admin-db] cutover failed: could not save dbconfig.json: "), std::string::npos)
        << log.text();
    EXPECT_FALSE(log.has("switch complete"));
    EXPECT_EQ(handle()->pool().get(), source) << "the server moved";
    EXPECT_EQ(handle()->target().Name, before.Name);
    EXPECT_EQ(parsed(call(kAdmin, "GET", "/api/admin/db-config"))["name"], before.Name);
    auto written = store::CreateNote(*handle()->pool(), kUser, "after", "the source takes writes again");
    EXPECT_TRUE(written.ok()) << written.error().message;
    EXPECT_FALSE(maintenance->InMaintenance());
    EXPECT_FALSE(fs::exists(dir / "dbswitch.json")) << "a failed switch is no interrupted one";
}

// A switch the process does not live to end (killed while copying): the next start finds its
// record and the status says so — the phase, that the server runs on the source, and that the
// target holds a partial copy — until the next switch is accepted.
TEST_F(DBSwitchTest, AnInterruptedSwitchIsShownAfterARestart) {
    if (!onMariaDB()) GTEST_SKIP() << "a copy starts from a MariaDB store";
    const std::string source = currentName();
    auto held = hold(source, kHeldTable);
    const std::string target = qv::testing::freshDatabase("swK");
    auto w = call(kAdmin, "POST", "/api/admin/db-config/switch", settings(target), {{"X-Transfer-Data", "true"}});
    ASSERT_EQ(w.status(), 202);
    const nlohmann::json during = statusAtTable(kHeldTable);
    ASSERT_FALSE(HasFailure()) << during.dump();
    ASSERT_TRUE(fs::exists(dir / "dbswitch.json"));
    const std::string record = qv::testing::readFile((dir / "dbswitch.json").string());
    const auto maria = qv::testing::mariadbServer();
    EXPECT_EQ(record.find(maria.password), std::string::npos) << "no password in the record";

    // The start after the kill: the process's memory of the job is gone, its record is not.
    auto killed = dbHandler;
    router = http::Router();
    buildRouter();
    const auto d = status();
    EXPECT_EQ(d["state"], "interrupted") << d.dump();
    EXPECT_EQ(d["phase"], "copying");
    EXPECT_EQ(d["targetName"], target);
    EXPECT_EQ(d["interrupted"]["onSource"], true) << d.dump();
    EXPECT_EQ(d["interrupted"]["partialCopy"], true) << d.dump();
    // As the store handle names its target (the core's own start fills it; this fixture's is blank).
    EXPECT_EQ(d["interrupted"]["sourceName"], handle()->target().Name);
    EXPECT_EQ(d["interrupted"]["currentName"], handle()->target().Name);

    held->release();
    killed->waitIdle();
}

// The label counts and the links' sort times the source keeps come over with the copy, and the
// target keeps them from the cutover on: a link made there counts at once.
TEST_F(DBSwitchTest, TheKeptCountsComeWithTheCopyAndTheTargetKeepsThem) {
    if (!onMariaDB()) GTEST_SKIP() << "a copy starts from a MariaDB store";
    ASSERT_TRUE(store::EnsureSystemLabels(db(), kUser).ok());
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(db().exec("INSERT INTO messages (email, subject, body_text, date) VALUES (?, ?, 'b', ?)", kUser,
                              "k" + std::to_string(i), unixSeconds(1700000000 + i))
                        .ok());
    ASSERT_TRUE(db().exec("INSERT INTO message_flags (email, message_id, is_read) SELECT email, id, id % 2 = 0 FROM "
                          "messages WHERE email = ?",
                          kUser)
                    .ok());
    ASSERT_TRUE(db().exec("INSERT INTO message_labels (email, message_id, label_id) SELECT m.email, m.id, l.id FROM "
                          "messages m JOIN labels l ON l.email = m.email AND l.slug = 'inbox' WHERE m.email = ?",
                          kUser)
                    .ok());
    const std::string target = qv::testing::freshDatabase("swC");
    auto w = call(kAdmin, "POST", "/api/admin/db-config/switch", settings(target), {{"X-Transfer-Data", "true"}});
    ASSERT_EQ(w.status(), 202);
    ASSERT_EQ(endedStatus()["state"], "done");
    sql::Pool& b = *handle()->pool();
    ASSERT_EQ(handle()->target().Name, target);
    auto counts = [](sql::Pool& p, const std::string& query) {
        std::vector<std::string> out;
        auto rows = p.query(query);
        EXPECT_TRUE(rows.ok()) << query;
        while (rows && rows->next()) {
            std::string line;
            for (int i = 0; i < 7; ++i) line += rows->text(i).value_or("<null>") + "|";
            out.push_back(line);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::string kept =
        "SELECT email, label_id, links, archived, unread_live, unread_all, read_live FROM label_counts WHERE links > 0";
    EXPECT_TRUE(sql::mailCountsKept(b));
    EXPECT_FALSE(counts(b, kept).empty());
    EXPECT_EQ(counts(b, kept), counts(b, sql::mailCountsRecount(b))) << "copied counts";
    auto unsorted = b.queryRow("SELECT COUNT(*) FROM message_labels WHERE sort_time IS NULL");
    ASSERT_TRUE(unsorted.ok());
    EXPECT_EQ(unsorted->int64(0).value_or(-1), 0) << "every link came with its sort time";

    ASSERT_TRUE(b.exec("INSERT INTO messages (email, subject, body_text) VALUES (?, 'after', 'b')", kUser).ok());
    ASSERT_TRUE(b.exec("INSERT INTO message_labels (email, message_id, label_id) SELECT m.email, m.id, l.id FROM "
                       "messages m JOIN labels l ON l.email = m.email AND l.slug = 'inbox' WHERE m.subject = 'after'")
                    .ok());
    EXPECT_EQ(counts(b, kept), counts(b, sql::mailCountsRecount(b))) << "counts kept by the target's triggers";
}

// A target that stops answering in the middle of the copy (its connections stay open, nothing
// comes back) fails the switch within 10 seconds, and the source takes writes again.
TEST_F(DBSwitchTest, ATargetThatStopsAnsweringFailsTheSwitchWithinTenSeconds) {
    if (!onMariaDB()) GTEST_SKIP() << "a copy starts from a MariaDB store";
    const auto maria = qv::testing::mariadbServer();
    db_switch_test::StallingProxy proxy(maria.host, maria.port);
    const std::string source = currentName();
    auto held = hold(source, kHeldTable);
    const std::string target = qv::testing::freshDatabase("swT");
    nlohmann::json viaProxy{{"host", "127.0.0.1"},
                            {"port", proxy.port()},
                            {"name", target},
                            {"user", maria.user},
                            {"pass", maria.password}};
    auto w = call(kAdmin, "POST", "/api/admin/db-config/switch", viaProxy.dump(), {{"X-Transfer-Data", "true"}});
    ASSERT_EQ(w.status(), 202);
    nlohmann::json s = statusAtTable(kHeldTable);
    ASSERT_FALSE(HasFailure()) << s.dump();
    ASSERT_EQ(s["state"], "running") << s.dump();
    proxy.stall();
    const auto stalledAt = std::chrono::steady_clock::now();
    held->release();
    ASSERT_TRUE(waitUntil([&] { return status()["state"] == "error"; }, 30s)) << status().dump();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stalledAt).count();
    EXPECT_LE(took, 10.0) << "writes stayed refused " << took << " s on a silent target";
    EXPECT_EQ(handle()->pool().get(), &db()) << "still the source";
    ASSERT_TRUE(waitUntil([&] { return !handle()->pool()->writesClosed(); }, 10s));
    auto written = store::CreateNote(*handle()->pool(), kUser, "after", "the source takes writes again");
    EXPECT_TRUE(written.ok()) << written.error().message;
    dbHandler->waitIdle();
}

// The driver names a missing database by its kind, which is what lets a test of the settings
// create it; any other refusal (a wrong password) is not that kind and creates nothing.
TEST_F(DBSwitchTest, AMissingDatabaseIsItsOwnKindOfError) {
    const auto maria = qv::testing::mariadbServer();
    sql::DBSettings s{maria.host, maria.port, maria.databasePrefix + "missing_" + std::to_string(::getpid()),
                      maria.user, maria.password};
    auto pool = sql::OpenMySQL(s, {});
    ASSERT_TRUE(pool.ok());
    Status missing = sql::pingWithTimeout(**pool);
    (*pool)->close();
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(sql::kUnknownDatabase)) << missing.error().message;

    sql::DBSettings wrongPass = s;
    wrongPass.Pass = "not-the-password";
    Status refused = sql::TestConnection(wrongPass, true);
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(refused.error().is(sql::kUnknownDatabase)) << refused.error().message;
    EXPECT_EQ(refused.error().message.find("could not be created"), std::string::npos);
}

}  // namespace qv::web::admintest
