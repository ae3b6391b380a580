// The heartbeat of two nodes of one store (two Heartbeat objects, as two processes would run
// them): the first registration is written before Register returns, ownership moves when a node
// stops, and an orderly stop deletes the row.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cluster/heartbeat.hpp"
#include "cluster/ownership.hpp"
#include "config/config.hpp"
#include "sql/pool.hpp"
#include "store/handle.hpp"
#include "support/log_capture.hpp"
#include "support/store_db.hpp"

namespace cluster_heartbeat_test {

using namespace std::chrono_literals;
using namespace qv::cluster;

// Both Heartbeat objects write through this one store, and the tests read the rows back with
// ids().
class ClusterHeartbeat : public ::testing::Test {
protected:
    ClusterHeartbeat() : store_("cluster") {}
    const std::shared_ptr<qv::store::Handle>& handle() { return store_.handle(); }
    // Lists node ids in the order AllClusterNodes returns them. A failed read gives an empty list,
    // but it also records a failure, so a test that expects no rows cannot pass on a read error.
    std::vector<std::string> ids() {
        auto nodes = AllClusterNodes(*handle()->pool(), clock);
        EXPECT_TRUE(nodes.ok());
        std::vector<std::string> out;
        if (nodes)
            for (const auto& n : *nodes) out.push_back(n.NodeID);
        return out;
    }
    // Register and Run take no clock, so rows are judged against real time here.
    qv::SystemClock clock;

private:
    qv::testing::EngineDB store_;
};

TEST_F(ClusterHeartbeat, NodeIDIsHostAndPort) {
    qv::config::Config cfg;
    cfg.Port = "8123";
    EXPECT_EQ(NodeID(cfg), HostName() + ":8123");
    EXPECT_FALSE(HostName().empty());
    const NodeRegistration me = ThisNode(cfg, {"worker", 1, 3});
    EXPECT_EQ(me.Role, "worker");
    EXPECT_EQ(me.ShardIndex, 1);
    EXPECT_EQ(me.ShardCount, 3);
    EXPECT_EQ(me.Version, qv::config::Version);
    EXPECT_EQ(me.StartedAt, ProcessStartTime()) << "one start time for every registration";
}

TEST_F(ClusterHeartbeat, ASingleNodeWritesNoRow) {
    Heartbeat hb(10ms);
    hb.Register(handle(), {"all", 0, 1}, NodeRegistration{"solo:1", "all", 0, 1, "h", "v", {}});
    // Run is called on the test's own thread, so the stop is requested first and the call finds it
    // already set.
    std::stop_source stop;
    stop.request_stop();
    hb.Run(stop.get_token());
    EXPECT_TRUE(ids().empty());
}

TEST_F(ClusterHeartbeat, TwoNodesShareTheWorkAndTheSurvivorAdoptsAfterAnOrderlyStop) {
    qv::testing::LogCapture log;
    const qv::config::ClusterConfig a{"worker", 0, 2}, b{"worker", 1, 2};
    Heartbeat hbA(50ms), hbB(50ms);
    hbA.Register(handle(), a, NodeRegistration{"host:1", "worker", 0, 2, "host", "v", ProcessStartTime()});
    hbB.Register(handle(), b, NodeRegistration{"host:2", "worker", 1, 2, "host", "v", ProcessStartTime()});
    // Registered before Register returned: ownership sees both at once.
    EXPECT_EQ(ids(), (std::vector<std::string>{"host:1", "host:2"}));
    EXPECT_TRUE(log.has("[cluster] node host:2 registered (role=worker shard=1/2)"));

    // Tries u0, u1 and so on until both home shards have an address. A later address may replace
    // an earlier one of the same shard, which does no harm.
    std::string home[2];
    for (int i = 0; home[0].empty() || home[1].empty(); ++i) {
        const std::string addr = "u" + std::to_string(i) + "@example.org";
        home[HomeShard(addr, 2)] = addr;
    }
    EXPECT_TRUE(IsMine(a, *handle()->pool(), home[0], clock));
    EXPECT_FALSE(IsMine(a, *handle()->pool(), home[1], clock));
    EXPECT_TRUE(IsMine(b, *handle()->pool(), home[1], clock));

    std::stop_source stopA, stopB;
    // Run blocks until its token is stopped, so each node needs its own thread. The lambdas hold
    // references to locals, so both threads must be joined before the test ends.
    std::thread runA([&] { hbA.Run(stopA.get_token()); });
    std::thread runB([&] { hbB.Run(stopB.get_token()); });
    std::this_thread::sleep_for(200ms);  // a few ticks
    stopB.request_stop();
    // The row is deleted before Run returns, so after the join the registry can be read without
    // waiting.
    runB.join();
    EXPECT_EQ(ids(), (std::vector<std::string>{"host:1"})) << "an orderly stop deletes the row";
    // Live shards are now [0]: home shard 1 modulo 1 = position 0, which is shard 0.
    EXPECT_TRUE(IsMine(a, *handle()->pool(), home[1], clock)) << "the survivor adopts shard 1";
    stopA.request_stop();
    runA.join();
    EXPECT_TRUE(ids().empty());
}

}  // namespace cluster_heartbeat_test
