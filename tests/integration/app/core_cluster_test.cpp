// Four executables on one MariaDB store as a cluster: three workers for shards 0, 1 and 2 of 3
// and one web node, each named by its PORT, with the Dovecot fixture as their mail server. The
// node registry, the failover of a killed worker's shard, mail for one of its accounts reaching
// the web node's event stream through the adopter and the relay, an orderly stop, and two
// workers claiming one shard.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "config/cluster.hpp"
#include "integration/app/core_mail.hpp"
#include "support/wait.hpp"

namespace qv::desktop::coretest::cluster {
namespace {

using namespace std::chrono_literals;
using qv::testing::waitUntil;

// One node: its own suite folder (discovery record) and log, the shared home (one session
// secret, so one password key, for every node).
struct Node {
    std::string port;  // PORT: names the node
    std::string role;
    int shard = 0;
    std::string suiteDir, errPath;
    std::optional<Child> child;
    uint16_t httpPort = 0;
    std::string token;
};

class CoreCluster : public CoreWithMail {
protected:
    // An account whose home shard is 1 of 3.
    CoreCluster() : CoreWithMail("clu") {
        while (config::HomeShard(user.address, 3) != 1) user = qv::testing::freshMailUser("clu");
    }
    void SetUp() override {
        const auto maria = qv::testing::mariadbServer();
        dbconfig = tmp_.file("dbconfig.json");
        std::ofstream(dbconfig) << nlohmann::json{
            {"host", maria.host},
            {"port", maria.port},
            {"name", qv::testing::freshDatabase("cluster")},
            {"user", maria.user},
            {"pass", maria.password}}.dump();
        keeper = std::jthread([this](std::stop_token st) {
            // A core stops by itself after a minute without requests.
            while (!st.stop_requested()) {
                std::vector<std::pair<uint16_t, std::string>> targets;
                {
                    std::lock_guard lk(pingMu);
                    targets = pings;
                }
                for (const auto& [port, token] : targets)
                    (void)qv::testing::fetch(port, "GET", "/core/ping", {{"X-Core-Token", token}});
                for (int i = 0; i < 50 && !st.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
            }
        });
    }
    void TearDown() override {
        keeper.request_stop();
        keeper = {};
    }

    // Starts a node; its port and token once its discovery record is written.
    Node& start(const std::string& name, const std::string& port, const std::string& role, int shard,
                int shardCount = 3) {
        auto n = std::make_unique<Node>();
        n->port = port;
        n->role = role;
        n->shard = shard;
        n->suiteDir = tmp_.file("suite-" + name);
        n->errPath = tmp_.file("stderr-" + name + ".txt");
        auto e = imapEnv();
        e["QV_SUITE_DIR"] = n->suiteDir;
        e["DBCONFIG_PATH"] = dbconfig;
        e["PORT"] = port;
        e["CLUSTER_ROLE"] = role;
        e["CLUSTER_SHARD_INDEX"] = std::to_string(shard);
        e["CLUSTER_SHARD_COUNT"] = std::to_string(shardCount);
        n->child.emplace(std::vector<std::string>{"--core"}, e, n->errPath);
        const std::string record = n->suiteDir + "/core.json";
        (void)waitUntil(
            [&] {
                if (!std::filesystem::exists(record)) return false;
                auto doc = nlohmann::json::parse(qv::testing::readFile(record), nullptr, false);
                if (doc.is_discarded()) return false;
                n->token = doc["token"];
                n->httpPort = static_cast<uint16_t>(doc["port"].get<int>());
                return true;
            },
            {.limit = 60s, .every = 50ms});
        EXPECT_NE(n->httpPort, 0) << name << " did not start:\n" << qv::testing::readFile(n->errPath);
        Node& ref = *n;
        {
            std::lock_guard lk(pingMu);
            pings.emplace_back(n->httpPort, n->token);
        }
        nodes[name] = std::move(n);
        return ref;
    }
    // An orderly stop of every node still running.
    void stopAll() {
        for (auto& [name, n] : nodes)
            if (n->child && n->child->running()) {
                ::kill(n->child->pid(), SIGTERM);
                EXPECT_TRUE(n->child->wait(20s).has_value()) << name << "\n" << logOf(name);
            }
    }
    std::string logOf(const std::string& name) { return qv::testing::readFile(nodes.at(name)->errPath); }
    std::string allLogs() {
        std::string out;
        for (const auto& [name, n] : nodes) out += "---- " + name + "\n" + qv::testing::readFile(n->errPath);
        return out;
    }
    qv::testing::RawResponse send(Node& n, const std::string& method, const std::string& target,
                                  const std::string& body = {}) {
        std::vector<std::pair<std::string, std::string>> h = {{"X-Core-Token", n.token},
                                                              {"Content-Type", "application/json"}};
        if (!cookie.empty()) h.emplace_back("Cookie", cookie);
        return qv::testing::fetch(n.httpPort, method, target, h, body);
    }
    // Signs the user in at node n; the session cookie is kept for every later request.
    void signInAt(Node& n, const qv::testing::MailUser& u) {
        const nlohmann::json login = {{"email", u.address}, {"password", u.password}};
        auto signedIn = send(n, "POST", "/api/auth/login", login.dump());
        ASSERT_EQ(signedIn.status, 200) << signedIn.body << allLogs();
        const std::string setCookie = signedIn.header("Set-Cookie");
        cookie = setCookie.substr(0, setCookie.find(';'));
    }
    // Whether the node's log holds text within limit.
    bool awaitLog(const std::string& name, const std::string& text, std::chrono::seconds limit) {
        return static_cast<bool>(
            waitUntil([&] { return logOf(name).find(text) != std::string::npos; }, {.limit = limit, .every = 200ms}));
    }
    // Opens the signed-in user's inbox event stream at node n, read up to its connected event.
    void openInboxStream(qv::testing::TestClient& stream, Node& n, std::string& seen) {
        ASSERT_TRUE(stream.request("GET", "/api/events?mailbox=inbox",
                                   {{"X-Core-Token", n.token}, {"Cookie", cookie}, {"Accept", "text/event-stream"}}));
        ASSERT_EQ(stream.readHead().status, 200);
        ASSERT_TRUE(stream.readChunksUntil(seen, "event: connected")) << seen;
    }
    nlohmann::json report() {
        return nlohmann::json::parse(send(*nodes.at("web"), "GET", "/api/admin/cluster").body, nullptr, false);
    }
    // The report once `ready` holds for it, or the last one read when `limit` runs out.
    template <class F>
    nlohmann::json awaitReport(F&& ready, std::chrono::seconds limit) {
        nlohmann::json r;
        (void)waitUntil(
            [&] {
                r = report();
                return !r.is_discarded() && ready(r);
            },
            {.limit = limit, .every = 500ms});
        return r;
    }
    static std::string nodeIdOf(const nlohmann::json& r, const std::string& port) {
        for (const auto& n : r["nodes"]) {
            const std::string id = n["node_id"];
            if (id.size() > port.size() && id.compare(id.size() - port.size() - 1, std::string::npos, ":" + port) == 0)
                return id;
        }
        return {};
    }
    static bool hasNode(const nlohmann::json& r, const std::string& port) { return !nodeIdOf(r, port).empty(); }
    static int liveNodes(const nlohmann::json& r) {
        int live = 0;
        for (const auto& n : r["nodes"]) live += n["live"].get<bool>() ? 1 : 0;
        return live;
    }

    std::string dbconfig, cookie;
    std::map<std::string, std::unique_ptr<Node>> nodes;
    std::mutex pingMu;
    std::vector<std::pair<uint16_t, std::string>> pings;  // every node started, dead or alive
    std::jthread keeper;
};

std::string note(const std::string& to, const std::string& id) {
    return messageFromAda(to, "Cluster " + id, id + "@cluster.test", "Mon, 14 Dec 2026 10:00:00 +0000");
}

TEST_F(CoreCluster, AKilledWorkersShardIsAdoptedAndItsMailStillReachesTheWebNode) {
    // The first node writes the shared session secret; the others read it.
    start("w0", "34101", "worker", 0);
    ASSERT_FALSE(HasFailure());
    start("w1", "34102", "worker", 1);
    start("w2", "34103", "worker", 2);
    Node& web = start("web", "34104", "web", 0);
    ASSERT_FALSE(HasFailure());

    // A mailbox with mail: the sign-in's sync leaves a position behind, which loops start from.
    qv::testing::deliverMessage(user.address, note(user.address, "before1"));
    signInAt(web, user);
    ASSERT_FALSE(HasFatalFailure());

    auto all = awaitReport([](const nlohmann::json& r) { return liveNodes(r) == 4; }, 30s);
    ASSERT_EQ(liveNodes(all), 4) << all.dump(2) << allLogs();
    EXPECT_EQ(all["mode"], "cluster");
    EXPECT_EQ(all["role"], "web");
    EXPECT_EQ(all["failover"], false);
    ASSERT_EQ(all["shards"].size(), 3u);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(all["shards"][s]["status"], "live") << all.dump(2);
    EXPECT_EQ(all["shards"][1]["owner_node"], nodeIdOf(all, "34102"));
    EXPECT_EQ(all["shards"][1]["users"], 1);
    EXPECT_TRUE(all["warnings"].empty()) << all.dump(2);
    const std::string adopter = nodeIdOf(all, "34103");

    // Shard 1's worker dies without a word: its row stays and ages out.
    ::kill(nodes.at("w1")->child->pid(), SIGKILL);
    nodes.at("w1")->child->wait(5s);
    auto failed = awaitReport([](const nlohmann::json& r) { return r["shards"][1]["status"] == "failover"; }, 45s);
    ASSERT_EQ(failed["shards"][1]["status"], "failover") << failed.dump(2);
    EXPECT_EQ(failed["shards"][1]["adopted_by"], adopter);
    EXPECT_EQ(failed["shards"][1]["owner_node"], "");
    EXPECT_EQ(failed["failover"], true);
    EXPECT_TRUE(hasNode(failed, "34102")) << "the killed node's row stays until it is pruned";

    // The adopter's reconciler takes the account over; its loop's events go through the relay.
    ASSERT_TRUE(awaitLog("w2", "[sync] reconciler: started IDLE for " + user.address + " (effectively owned)", 40s))
        << allLogs();

    qv::testing::TestClient stream(web.httpPort, 40000);
    std::string seen;
    openInboxStream(stream, web, seen);
    ASSERT_FALSE(HasFatalFailure());
    // Give the adopted loop time to reach IDLE before the mail arrives: it shows no sign of it.
    std::this_thread::sleep_for(2s);
    qv::testing::deliverMessage(user.address, note(user.address, "adopted1"));
    ASSERT_TRUE(stream.readChunksUntil(seen, "Cluster adopted1")) << "stream so far:\n" << seen << "\n" << allLogs();
    EXPECT_NE(seen.find("event: new_message"), std::string::npos);
    stream.close();

    // Shard 1 comes back, twice: the report warns about the two claims.
    start("w1", "34102", "worker", 1);
    start("w1b", "34105", "worker", 1);
    ASSERT_FALSE(HasFailure());
    auto twice = awaitReport(
        [](const nlohmann::json& r) {
            return !r["warnings"].empty() && r["shards"][1]["status"] == "live" && liveNodes(r) == 5;
        },
        30s);
    const std::string first = nodeIdOf(twice, "34102"), second = nodeIdOf(twice, "34105");
    ASSERT_EQ(twice["warnings"].size(), 1u) << twice.dump(2);
    EXPECT_EQ(twice["warnings"][0],
              "Shard 1 claimed by two live workers (" + first + " and " + second + ") — check CLUSTER_SHARD_INDEX.");
    EXPECT_EQ(twice["shards"][1]["owner_node"], first) << "the smaller node id";
    EXPECT_EQ(twice["failover"], false);

    // An orderly stop removes the node's row at once.
    ::kill(nodes.at("w0")->child->pid(), SIGTERM);
    ASSERT_TRUE(nodes.at("w0")->child->wait(20s).has_value()) << logOf("w0");
    auto gone = report();
    EXPECT_FALSE(hasNode(gone, "34101")) << gone.dump(2);
    EXPECT_EQ(gone["shards"][0]["status"], "failover");

    stopAll();
}

TEST_F(CoreCluster, AnAccountSignedInWithAnEmptyMailboxIsLiveOnItsOwner) {
    // Two workers of two shards; the account's home is shard 1, and it signs in on node 0.
    qv::testing::MailUser fresh = qv::testing::freshMailUser("empty");
    while (config::HomeShard(fresh.address, 2) != 1) fresh = qv::testing::freshMailUser("empty");
    Node& signInNode = start("w0", "34201", "worker", 0, 2);
    ASSERT_FALSE(HasFailure());
    Node& owner = start("w1", "34202", "worker", 1, 2);
    ASSERT_FALSE(HasFailure());

    // Nothing in any mailbox: the sign-in's sync finds nothing and leaves no sync position.
    signInAt(signInNode, fresh);
    ASSERT_FALSE(HasFatalFailure());

    // The owner's ownership pass (every 10 s) takes the account up all the same.
    ASSERT_TRUE(awaitLog("w1", "[sync] reconciler: started IDLE for " + fresh.address + " (effectively owned)", 40s))
        << allLogs();

    qv::testing::TestClient stream(owner.httpPort, 5000);
    std::string seen;
    openInboxStream(stream, owner, seen);
    ASSERT_FALSE(HasFatalFailure());

    // The first mail, handed to the mail server as any mail arrives, reaches the owner live.
    const auto delivered = std::chrono::steady_clock::now();
    qv::testing::deliverOverLMTP(fresh.address, note(fresh.address, "first1"));
    ASSERT_TRUE(stream.readChunksUntil(seen, "Cluster first1")) << "stream so far:\n" << seen << "\n" << allLogs();
    const auto took = std::chrono::steady_clock::now() - delivered;
    EXPECT_LT(took, 5s);
    EXPECT_NE(seen.find("event: new_message"), std::string::npos);
    std::cout << "[ first mail live on the owner after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms ]\n";
    stream.close();

    stopAll();
}

}  // namespace
}  // namespace qv::desktop::coretest::cluster
