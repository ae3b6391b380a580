// Two nodes of a two-shard cluster in one process (two loop managers with their own placement)
// on the MariaDB store, each account's loop on a real Dovecot connection. The node registry's
// heartbeats are written by the test; the live window and the reconciler tick are scaled down
// (30 s and 10 s in production).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "integration/live/live_fixture.hpp"
#include "mail/sync/connector.hpp"
#include "sql/connect.hpp"
#include "store/handle.hpp"
#include "store/mail/sync_state.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

using qv::testing::waitUntil;

namespace cluster_ownership_test {

using namespace std::chrono_literals;
using namespace qv::livetest;
namespace live = qv::mail::live;

class ClusterOwnership : public ::testing::Test {
protected:
    void SetUp() override {
        const auto maria = qv::testing::mariadbServer();
        qv::config::Config dbcfg;
        dbcfg.DBHost = maria.host;
        dbcfg.DBPort = maria.port;
        dbcfg.DBUser = maria.user;
        dbcfg.DBPass = maria.password;
        dbcfg.DBName = qv::testing::freshDatabase("live");
        qv::sql::ConnectOptions opts;
        opts.env = qv::config::mapEnv({});
        opts.attempts = 1;
        opts.sleep = [](std::chrono::milliseconds) {};
        auto opened = qv::sql::Connect(dbcfg, opts);
        ASSERT_TRUE(opened.ok());
        pool = opened->pool;
        store = std::make_shared<qv::store::Handle>(pool, opened->target);
        server = qv::testing::imapServer();
        cfg = liveConfig(server);
    }
    void TearDown() override {
        stopBeats();
        if (pool) pool->close();
    }

    live::LiveEnv nodeEnv(int64_t shard) {
        live::LiveEnv e;
        e.store = store;
        e.ops = live::defaultMailOps(store, qv::mail::sync::configuredConnector(cfg), nullptr);
        e.broadcast = events.sink();
        e.cluster = {"worker", shard, 2};
        e.timings.liveWindow = 3s;
        e.timings.reconcileEvery = 500ms;
        e.timings.safetyPoll = 1h;
        return e;
    }

    // Heartbeats of the given shards every 300 ms until stopBeats or the shard is dropped.
    void beat(std::set<int64_t> shards) {
        beating = std::move(shards);
        beater = std::thread([this] {
            while (!stopBeating) {
                std::set<int64_t> now;
                {
                    std::lock_guard lk(beatMu);
                    now = beating;
                }
                for (int64_t s : now) {
                    auto r = pool->exec(
                        "INSERT INTO cluster_nodes (node_id, role, shard_index, shard_count, last_seen) "
                        "VALUES (?, 'worker', ?, 2, ?) ON DUPLICATE KEY UPDATE last_seen = VALUES(last_seen)",
                        "node-" + std::to_string(s), s, qv::fromSystem(std::chrono::system_clock::now()));
                    EXPECT_TRUE(r.ok()) << r.error().message;
                }
                std::this_thread::sleep_for(300ms);
            }
        });
    }
    void dropBeat(int64_t shard) {
        std::lock_guard lk(beatMu);
        beating.erase(shard);
    }
    void stopBeats() {
        stopBeating = true;
        if (beater.joinable()) beater.join();
    }

    static std::set<std::string> running(const live::LoopManager& m) {
        auto v = m.RunningIdleUsers();
        return {v.begin(), v.end()};
    }

    std::shared_ptr<qv::sql::Pool> pool;
    std::shared_ptr<qv::store::Handle> store;
    qv::testing::ImapServer server;
    std::shared_ptr<qv::config::Config> cfg;
    LiveEvents events;
    std::mutex beatMu;  // guards beating
    std::set<int64_t> beating;
    std::atomic<bool> stopBeating{false};
    std::thread beater;
};

TEST_F(ClusterOwnership, LoopsRunOnTheOwnerAndMoveToTheSurvivorWhenANodeDies) {
    // Accounts until both shards have two, each with a sync position (it has synchronised).
    std::set<std::string> home[2];
    std::vector<std::unique_ptr<LiveAccount>> accounts;
    while (home[0].size() < 2 || home[1].size() < 2) {
        accounts.push_back(std::make_unique<LiveAccount>(*pool, *cfg, "shard"));
        const std::string& a = accounts.back()->user.address;
        ASSERT_TRUE(qv::store::UpsertSyncState(*pool, a, "INBOX", 0, 0).ok());
        home[qv::config::HomeShard(a, 2)].insert(a);
        ASSERT_LT(accounts.size(), 30u);
    }
    std::set<std::string> everyone = home[0];
    everyone.insert(home[1].begin(), home[1].end());

    beat({0, 1});
    qv::testing::LogCapture logs;
    live::LoopManager nodeA(nodeEnv(0));
    auto nodeB = std::make_unique<live::LoopManager>(nodeEnv(1));
    std::stop_source cancelA, cancelB;
    nodeA.StartOwnershipReconciler(cancelA.get_token(), cfg);
    nodeB->StartOwnershipReconciler(cancelB.get_token(), cfg);

    ASSERT_TRUE(waitUntil([&] { return running(nodeA) == home[0] && running(*nodeB) == home[1]; }, 15s)) << logs.text();
    // The reconciler logs a start just after the loop counts as running.
    for (const auto& a : home[0])
        EXPECT_TRUE(waitUntil(
            [&] { return logs.has("[sync] reconciler: started IDLE for " + a + " (effectively owned)"); }, 5s))
            << a;

    // Node B dies: its heartbeat stops and its loops end with it.
    const auto killed = std::chrono::steady_clock::now();
    dropBeat(1);
    cancelB.request_stop();
    nodeB.reset();
    ASSERT_TRUE(waitUntil([&] { return running(nodeA) == everyone; }, 20s)) << logs.text();
    const auto moved = std::chrono::steady_clock::now() - killed;
    // Live window (3 s) plus at most a reconciler tick and the loops' start.
    EXPECT_LT(moved, 8s);
    std::cout << "[ loops moved to the survivor after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(moved).count() << " ms ]\n";

    // Shard 1 comes back: its accounts leave node A again.
    dropBeat(0);
    {
        std::lock_guard lk(beatMu);
        beating = {0, 1};
    }
    ASSERT_TRUE(waitUntil([&] { return running(nodeA) == home[0]; }, 15s)) << logs.text();
    for (const auto& a : home[1])
        EXPECT_TRUE(waitUntil(
            [&] { return logs.has("[sync] reconciler: stopped IDLE for " + a + " (no longer owned here)"); }));
    cancelA.request_stop();
}

}  // namespace cluster_ownership_test
