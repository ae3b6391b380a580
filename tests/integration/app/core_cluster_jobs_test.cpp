// Two workers and a web node on one MariaDB store, with the Dovecot fixture as their mail
// server, on short cluster timings: a killed worker's running write-back jobs are taken over
// by the node that owns their accounts now; a node's restart leaves the other node's running
// job alone; a worker coming back while mail arrives takes its accounts back without storing
// a mail twice.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>

#include "integration/app/core_cluster.hpp"
#include "integration/writeback/capability_proxy.hpp"
#include "sql/mysql.hpp"
#include "support/mailbox_wait.hpp"

namespace qv::desktop::coretest::cluster::jobs {
namespace {

using namespace std::chrono_literals;

// The node id a node named by `port` registers under on this machine.
std::string nodeIdFor(const std::string& port) {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown:" + port;
    return std::string(buf) + ":" + port;
}

class ClusterJobs : public CoreCluster {
protected:
    ClusterJobs() {
        // Seconds, not tens of seconds: a node is gone 3 s after its last heartbeat.
        extraEnv = {{"CLUSTER_HEARTBEAT_SECONDS", "1"},
                    {"CLUSTER_NODE_TIMEOUT_SECONDS", "3"},
                    {"CLUSTER_RECONCILE_SECONDS", "1"}};
    }
    // A fresh mail user whose home is shard `shard` of 2.
    static qv::testing::MailUser userOfShard(const std::string& prefix, int shard) {
        auto u = qv::testing::freshMailUser(prefix);
        while (config::HomeShard(u.address, 2) != shard) u = qv::testing::freshMailUser(prefix);
        return u;
    }
    // Node `name` reaches IMAP through `proxy`, in plain text.
    void throughProxy(const std::string& name, const writebacktest::CapabilityProxy& proxy) {
        nodeEnv[name] = {{"IMAP_PORT", std::to_string(proxy.port())}, {"IMAP_TLS", "false"}};
    }
    std::shared_ptr<sql::Pool> store() {
        if (db_) return db_;
        const auto maria = qv::testing::mariadbServer();
        const std::string name = nlohmann::json::parse(qv::testing::readFile(dbconfig))["name"];
        auto pool = sql::mysqldb::Open(sql::mysqldb::Target{maria.host, maria.port, maria.user, maria.password, name});
        EXPECT_TRUE(pool.ok()) << (pool ? "" : pool.error().message);
        if (pool) db_ = *pool;
        return db_;
    }
    int64_t messageId(const std::string& email, const std::string& subject) {
        auto row = store()->queryRow("SELECT id FROM messages WHERE email = ? AND subject = ?", email, subject);
        return row ? row->int64(0).value_or(0) : 0;
    }
    int64_t awaitMessage(const std::string& email, const std::string& subject) {
        int64_t id = 0;
        (void)waitUntil([&] { return (id = messageId(email, subject)) != 0; }, {.limit = 60s, .every = 200ms});
        return id;
    }
    int64_t scalar(const std::string& query, const std::vector<sql::Value>& args = {}) {
        auto row = store()->queryRowArgs(query, args);
        return row ? row->int64(0).value_or(-1) : -1;
    }
    // How often the node's log holds `text`.
    int occurrences(const std::string& name, const std::string& text) {
        const std::string log = logOf(name);
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
        return n;
    }
    bool flaggedOnServer(const qv::testing::MailUser& u, const std::string& subject, const std::string& flag) {
        for (const auto& m : qv::testing::mailboxMessages(u, "INBOX"))
            if (m.body.find(subject) != std::string::npos) return m.hasFlag(flag);
        return false;
    }
    std::shared_ptr<sql::Pool> db_;
};

// Killed with jobs in flight and kept down: the jobs it ran are taken over by the account's new
// owner, which carries out every acknowledged change before the account's later ones.
TEST_F(ClusterJobs, AKilledWorkersJobsInFlightReachTheServerThroughTheNewOwner) {
    const auto ann = userOfShard("tka", 1), bob = userOfShard("tkb", 1);
    for (const auto* u : {&ann, &bob}) {
        qv::testing::deliverMessage(u->address, note(u->address, "one"));
        qv::testing::deliverMessage(u->address, note(u->address, "two"));
    }
    writebacktest::CapabilityProxy proxy(imap.host, imap.port, {});
    throughProxy("w1", proxy);
    // w1 alone claims the jobs; w0 comes once they are in flight.
    Node& w1 = start("w1", "34302", "worker", 1, 2);
    ASSERT_FALSE(HasFailure());
    Node& web = start("web", "34303", "web", 0, 2);
    ASSERT_FALSE(HasFailure());
    const std::string w1Id = nodeIdFor("34302");

    // Each account: a star and then a read mark, acknowledged by the web node.
    std::vector<std::tuple<const qv::testing::MailUser*, std::string, std::string>> changes;
    for (const auto* u : {&ann, &bob}) {
        signInAt(web, *u);
        ASSERT_FALSE(HasFatalFailure());
        const int64_t one = awaitMessage(u->address, "Cluster one");
        const int64_t two = awaitMessage(u->address, "Cluster two");
        ASSERT_TRUE(one && two) << allLogs();
        proxy.stall(" STORE ");
        ASSERT_EQ(send(web, "POST", "/api/messages/star?id=" + std::to_string(one)).status, 200);
        ASSERT_EQ(send(web, "POST", "/api/messages/read?id=" + std::to_string(two) + "&read=true").status, 200);
        changes.emplace_back(u, "one", "\\Flagged");
        changes.emplace_back(u, "two", "\\Seen");
    }
    (void)w1;
    // w1 holds the first job of each account in flight; the second ones wait behind them.
    ASSERT_TRUE(waitUntil(
        [&] {
            return scalar(
                       "SELECT COUNT(*) FROM imap_outbox WHERE status = 'processing' "
                       "AND claimed_by = ?",
                       {w1Id}) == 2;
        },
        {.limit = 30s, .every = 100ms}))
        << allLogs();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM imap_outbox WHERE status = 'pending'"), 2);
    start("w0", "34301", "worker", 0, 2);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(awaitLog("w0", "[cluster] node ", 30s));

    const auto killed = std::chrono::steady_clock::now();
    ::kill(nodes.at("w1")->child->pid(), SIGKILL);
    nodes.at("w1")->child->wait(5s);
    proxy.stall("");

    // Every change on the server within the takeover window (3 s + a heartbeat) and a minute.
    const bool allDone = static_cast<bool>(
        waitUntil([&] { return scalar("SELECT COUNT(*) FROM imap_outbox WHERE status = 'done'") == 4; },
                  {.limit = 64s, .every = 100ms}));
    const auto took = std::chrono::steady_clock::now() - killed;
    ASSERT_TRUE(allDone) << allLogs();
    for (const auto& [u, subject, flag] : changes)
        EXPECT_TRUE(flaggedOnServer(*u, "Cluster " + subject, flag)) << u->address << " " << subject;
    const int takenOver = occurrences("w0", "[outbox] took over job #");
    EXPECT_EQ(takenOver, 2) << logOf("w0");
    EXPECT_EQ(occurrences("w0", "from " + w1Id + " (node gone)"), 2);
    std::cout << "[ takeover: " << takenOver << " job(s) in flight taken over, all 4 changes done "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the kill ]\n";
    stopAll();
}

// A node restarted while the other runs a long job: the job runs once, on the node that has it.
TEST_F(ClusterJobs, ARestartedNodeLeavesTheOthersRunningJobAlone) {
    const auto ann = userOfShard("rsa", 0);
    qv::testing::deliverMessage(ann.address, note(ann.address, "long"));
    writebacktest::CapabilityProxy proxy(imap.host, imap.port, {});
    throughProxy("w0", proxy);
    start("w0", "34401", "worker", 0, 2);
    ASSERT_FALSE(HasFailure());
    start("w1", "34402", "worker", 1, 2);
    Node& web = start("web", "34403", "web", 0, 2);
    ASSERT_FALSE(HasFailure());
    signInAt(web, ann);
    ASSERT_FALSE(HasFatalFailure());
    const int64_t id = awaitMessage(ann.address, "Cluster long");
    ASSERT_NE(id, 0) << allLogs();

    // w1 is down while w0 claims the job and holds it long.
    ::kill(nodes.at("w1")->child->pid(), SIGTERM);
    ASSERT_TRUE(nodes.at("w1")->child->wait(20s).has_value()) << logOf("w1");
    proxy.stall(" STORE ");
    const std::string w0Id = nodeIdFor("34401");
    ASSERT_EQ(send(web, "POST", "/api/messages/star?id=" + std::to_string(id)).status, 200);
    ASSERT_TRUE(waitUntil(
        [&] {
            return scalar(
                       "SELECT COUNT(*) FROM imap_outbox WHERE status = 'processing' "
                       "AND claimed_by = ?",
                       {w0Id}) == 1;
        },
        {.limit = 20s, .every = 50ms}))
        << allLogs();
    ASSERT_TRUE(waitUntil([&] { return proxy.held() > 0; }, {.limit = 20s, .every = 50ms})) << allLogs();
    auto job = store()->queryRow("SELECT id FROM imap_outbox WHERE status = 'processing'");
    ASSERT_TRUE(job.ok());
    const int64_t jobId = job->int64(0).value_or(0);

    // w1 starts again meanwhile.
    nodes.erase("w1");
    start("w1", "34402", "worker", 1, 2);
    ASSERT_FALSE(HasFailure());
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM imap_outbox WHERE id = ? AND status = 'processing' AND claimed_by = ?",
                     {jobId, w0Id}),
              1)
        << allLogs();

    const std::string line = "[outbox] processing job #" + std::to_string(jobId) + ":";
    EXPECT_EQ(occurrences("w1", line), 0) << "w1 ran the job w0 was running:\n" << allLogs();
    EXPECT_EQ(occurrences("w0", line), 1) << allLogs();
    // w0's job waits for an answer that never comes: it would outlast an orderly stop.
    ::kill(nodes.at("w0")->child->pid(), SIGKILL);
    nodes.at("w0")->child->wait(5s);
    stopAll();
}

// A worker restarted while mail arrives every 0.2 s for its account: the adopter hands the
// account back; no mail is stored twice and each gets one new-mail event.
TEST_F(ClusterJobs, AReturningWorkerNeverStoresAMailTwice) {
    const auto ann = userOfShard("rwa", 1);
    qv::testing::deliverMessage(ann.address, note(ann.address, "first"));
    start("w0", "34501", "worker", 0, 2);
    ASSERT_FALSE(HasFailure());
    start("w1", "34502", "worker", 1, 2);
    Node& web = start("web", "34503", "web", 0, 2);
    ASSERT_FALSE(HasFailure());
    signInAt(web, ann);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(awaitLog("w1", "[sync] " + ann.address + ": IDLE loop started", 30s)) << allLogs();

    ::kill(nodes.at("w1")->child->pid(), SIGKILL);
    nodes.at("w1")->child->wait(5s);
    ASSERT_TRUE(awaitLog("w0", "[sync] reconciler: started IDLE for " + ann.address, 30s)) << allLogs();

    // A read waits 10 s at most: longer than any gap between two mails' events, shorter than
    // the stream's 15 s keep-alive, so the last read ends once the events have stopped.
    qv::testing::TestClient stream(web.httpPort, 10000);
    std::string seen;
    openInboxStream(stream, web, seen);
    ASSERT_FALSE(HasFatalFailure());
    std::this_thread::sleep_for(2s);

    constexpr int kMails = 60;
    std::thread sender([&] {
        for (int i = 0; i < kMails; ++i) {
            qv::testing::deliverOverLMTP(ann.address, note(ann.address, "burst" + std::to_string(i) + "x"));
            std::this_thread::sleep_for(200ms);
        }
    });
    std::this_thread::sleep_for(3s);
    nodes.erase("w1");
    start("w1", "34502", "worker", 1, 2);
    sender.join();
    ASSERT_FALSE(HasFailure());

    const std::string last = "Cluster burst" + std::to_string(kMails - 1) + "x";
    ASSERT_TRUE(stream.readChunksUntil(seen, last)) << allLogs();
    // Later events have had time to come too.
    ASSERT_TRUE(waitUntil(
        [&] {
            return scalar("SELECT COUNT(*) FROM messages WHERE email = ? AND subject LIKE 'Cluster burst%'",
                          {ann.address}) >= kMails;
        },
        {.limit = 30s, .every = 200ms}));
    std::this_thread::sleep_for(3s);
    (void)stream.readChunksUntil(seen, "no such text: read what came until the events stop");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE email = ? AND subject LIKE 'Cluster burst%'", {ann.address}),
              kMails)
        << allLogs();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM (SELECT mailbox, uid FROM message_mailboxes WHERE email = ? "
                     "AND is_current = TRUE AND uid > 0 GROUP BY mailbox, uid HAVING COUNT(*) > 1) d",
                     {ann.address}),
              0);
    // One new-mail event per mail.
    std::istringstream events(seen);
    std::map<std::string, int> perMail;
    std::string line, event;
    while (std::getline(events, line)) {
        if (line.rfind("event: ", 0) == 0) event = line.substr(7);
        if (event != "new_message" || line.rfind("data: ", 0) != 0) continue;
        for (int i = 0; i < kMails; ++i) {
            const std::string subject = "Cluster burst" + std::to_string(i) + "x";
            if (line.find(subject) != std::string::npos) ++perMail[subject];
        }
    }
    EXPECT_EQ(perMail.size(), static_cast<size_t>(kMails));
    for (const auto& [subject, n] : perMail) EXPECT_EQ(n, 1) << subject;
    std::cout << "[ returning worker: " << occurrences("w1", "(still running on another node)")
              << " start(s) held back until the adopter let go; adopter stopped its loop "
              << occurrences("w0", "[sync] reconciler: stopped IDLE for " + ann.address) << " time(s); "
              << occurrences("w1", "hold loop:") << " hold error(s) ]\n";
    stopAll();
}

}  // namespace
}  // namespace qv::desktop::coretest::cluster::jobs
