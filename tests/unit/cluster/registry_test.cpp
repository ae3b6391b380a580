/*
 * Checks the cluster_nodes table through the functions that write, read, delete and prune it. Rows
 * that need a certain age are inserted directly, relative to a fake clock; the upsert test uses
 * the real clock because the store stamps last_seen itself. Reads turn last_seen into an age and a
 * live flag, and LiveClusterNodes splits the live rows into mail and web nodes. The last test
 * drops the table to show which calls report an error.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "cluster/registry.hpp"
#include "sql/pool.hpp"
#include "support/log_capture.hpp"
#include "support/store_db.hpp"

namespace cluster_registry_test {

using namespace std::chrono_literals;
using namespace qv::cluster;
using qv::store::DeleteClusterNode;
using qv::store::PruneClusterNodes;
using qv::store::UpsertClusterNode;

// Rows written by node() and reads through `clock` share the base time `now`, so the ages in a
// test follow from the numbers it passes.
class ClusterRegistry : public ::testing::Test {
protected:
    ClusterRegistry() : store_("cluster") {}
    qv::sql::Pool& db() { return *store_.pool(); }
    bool onMariaDB() const { return store_.onMariaDB(); }

    // A row last seen `ago` before now, written directly.
    void node(const std::string& id, const std::string& role, int64_t idx, int64_t count,
              std::chrono::milliseconds ago) {
        auto r = db().exec(
            "INSERT INTO cluster_nodes (node_id, role, shard_index, shard_count, last_seen) VALUES (?, ?, ?, ?, ?)", id,
            role, idx, count, now - std::chrono::duration_cast<std::chrono::microseconds>(ago));
        ASSERT_TRUE(r.ok()) << r.error().message;
    }

    // Taken once the store exists (making a MariaDB database takes seconds).
    void SetUp() override {
        // Replaces the value taken at construction, so that the time spent making the database
        // does not add to the ages.
        now = qv::truncateToSeconds(qv::SystemClock::instance().now());
        clock.set(now);
    }

    // Must come before `clock`, which is initialised from it.
    qv::Time now = qv::truncateToSeconds(qv::SystemClock::instance().now());
    qv::FakeClock clock{now};

private:
    qv::testing::EngineDB store_;
};

// A registration with fixed host, version and start time; the tests vary the id, role and shard.
NodeRegistration reg(const std::string& id, const std::string& role = "worker", int64_t idx = 0, int64_t count = 3) {
    return NodeRegistration{id, role, idx, count, "host-a", "1.2.3", qv::unixSeconds(1'700'000'000)};
}

TEST_F(ClusterRegistry, UpsertWritesThenOverwritesTheRowAndRefreshesLastSeen) {
    ASSERT_TRUE(UpsertClusterNode(db(), reg("n1")).ok());
    // Same id, but every other field differs, so a column left out of the update would show its
    // old value below.
    NodeRegistration again = reg("n1", "web", 2, 4);
    again.Hostname = "host-b";
    again.Version = "2.0.0";
    again.StartedAt = qv::unixSeconds(1'700'000'100);
    ASSERT_TRUE(UpsertClusterNode(db(), again).ok());

    // The fake clock stands still, so a last_seen stamped by the store has to be measured with the
    // real one.
    qv::SystemClock sys;
    auto nodes = AllClusterNodes(db(), sys);
    ASSERT_TRUE(nodes.ok()) << nodes.error().message;
    ASSERT_EQ(nodes->size(), 1u);
    const ClusterNode& n = (*nodes)[0];
    EXPECT_EQ(n.NodeID, "n1");
    EXPECT_EQ(n.Role, "web");
    EXPECT_EQ(n.ShardIndex, 2);
    EXPECT_EQ(n.ShardCount, 4);
    EXPECT_EQ(n.Hostname, "host-b");
    EXPECT_EQ(n.Version, "2.0.0");
    EXPECT_EQ(n.StartedAt, qv::unixSeconds(1'700'000'100));
    // Written by the store's clock, read against the same clock: a fresh row.
    EXPECT_LT(n.Age, 3.0);
    EXPECT_TRUE(n.Live);
}

TEST_F(ClusterRegistry, AgesAndLivenessFollowLastSeenInRegistryOrder) {
    // Inserted out of order, so the sorted result cannot come from insertion order.
    node("b", "worker", 1, 3, 29s);
    node("a", "worker", 1, 3, 95s);
    node("z", "all", 0, 3, 0s);
    node("w", "web", 2, 3, 10s);
    node("future", "worker", 2, 3, -60s);  // a clock ahead of ours
    auto nodes = AllClusterNodes(db(), clock);
    ASSERT_TRUE(nodes.ok()) << nodes.error().message;
    std::vector<std::string> order;
    for (const auto& n : *nodes) order.push_back(n.NodeID);
    // Sorted by shard index, then by node id: z has shard 0, a and b have 1, future and w have 2.
    // Role and age play no part.
    EXPECT_EQ(order, (std::vector<std::string>{"z", "a", "b", "future", "w"}));
    auto byID = [&](const std::string& id) {
        for (const auto& n : *nodes)
            if (n.NodeID == id) return n;
        // An unknown id gives a blank node, so the checks on it fail instead of reading past the
        // list.
        return ClusterNode{};
    };
    // On MariaDB the ages run against the server's NOW(3), a moment after `now`.
    EXPECT_NEAR(byID("b").Age, 29.0, 1.5);
    EXPECT_TRUE(byID("b").Live);
    EXPECT_NEAR(byID("a").Age, 95.0, 1.5);
    EXPECT_FALSE(byID("a").Live);
    // last_seen lies 60 seconds ahead, which would make the age -60; it is held at 0 and the node
    // counts as live.
    EXPECT_EQ(byID("future").Age, 0.0);
    EXPECT_TRUE(byID("future").Live);

    auto live = LiveClusterNodes(db(), clock);
    ASSERT_TRUE(live.ok());
    std::vector<std::string> mail, web;
    for (const auto& n : live->mail) mail.push_back(n.NodeID);
    for (const auto& n : live->web) web.push_back(n.NodeID);
    // "all" and "worker" nodes both go to mail, "web" to web. Node a is dropped at 95 seconds, and
    // the registry order is kept.
    EXPECT_EQ(mail, (std::vector<std::string>{"z", "b", "future"}));
    EXPECT_EQ(web, (std::vector<std::string>{"w"}));
}

TEST_F(ClusterRegistry, DeleteAndPruneDropOnlyTheirRows) {
    // Age 0 keeps this row clear of the prune, so only the delete by id can remove it. The 25h and
    // 23h rows lie on either side of the prune limit.
    node("gone", "worker", 0, 2, 0s);
    node("old", "worker", 1, 2, 25h);
    node("recent", "worker", 1, 2, 23h);
    DeleteClusterNode(db(), "gone");
    // Deleting an unknown id must leave the other rows alone.
    DeleteClusterNode(db(), "never-there");
    PruneClusterNodes(db(), clock);
    auto nodes = AllClusterNodes(db(), clock);
    ASSERT_TRUE(nodes.ok());
    ASSERT_EQ(nodes->size(), 1u);
    EXPECT_EQ((*nodes)[0].NodeID, "recent");
}

TEST_F(ClusterRegistry, AnUnreadableRegistryIsAnErrorForItsCallers) {
    ASSERT_TRUE(db().exec("DROP TABLE cluster_nodes").ok());
    EXPECT_FALSE(AllClusterNodes(db(), clock).ok());
    EXPECT_FALSE(LiveClusterNodes(db(), clock).ok());
    EXPECT_FALSE(UpsertClusterNode(db(), reg("n1")).ok());
    DeleteClusterNode(db(), "n1");  // reports nothing
    // With the table gone, the delete and the prune must still return normally; an exception would
    // fail the test.
    PruneClusterNodes(db(), clock);
}

}  // namespace cluster_registry_test
