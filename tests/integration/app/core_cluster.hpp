// Executables on one MariaDB store as a cluster, each named by its PORT, with the Dovecot fixture
// as their mail server: the fixture that starts, signs in at, reads and stops the nodes.
#pragma once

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
        for (const auto& [k, v] : extraEnv) e[k] = v;
        for (const auto& [k, v] : nodeEnv[name]) e[k] = v;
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

    // Settings for every node started from now on, and for one node by name.
    std::map<std::string, std::string> extraEnv;
    std::map<std::string, std::map<std::string, std::string>> nodeEnv;
    std::string dbconfig, cookie;
    std::map<std::string, std::unique_ptr<Node>> nodes;
    std::mutex pingMu;
    std::vector<std::pair<uint16_t, std::string>> pings;  // every node started, dead or alive
    std::jthread keeper;
};

inline std::string note(const std::string& to, const std::string& id) {
    return messageFromAda(to, "Cluster " + id, id + "@cluster.test", "Mon, 14 Dec 2026 10:00:00 +0000");
}

}  // namespace qv::desktop::coretest::cluster
