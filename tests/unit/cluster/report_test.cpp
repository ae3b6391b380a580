/*
 * Checks the cluster report built from a list of nodes and a list of user addresses, with no
 * database. node() and homes() make the input, and BuildClusterReport turns it into a mode, one
 * entry per shard, a failover flag and warnings. Shard entries combine the live nodes with the
 * ownership rule, so a shard without a live node names its adopter. The first test covers the age
 * texts separately.
 */
#include <gtest/gtest.h>

#include "cluster/ownership.hpp"
#include "cluster/report.hpp"

namespace cluster_report_test {

using namespace qv::cluster;

// The cases sit on the limits: below 2 seconds is "just now", below 90 seconds, below 5400
// minutes, then hours without a step to days. Fractions are cut, not rounded: 29.7 gives 29s, and
// 95 / 60 gives 1m.
TEST(ClusterReportRules, DurationTexts) {
    struct Case {
        double seconds;
        const char* text;
    };
    for (const Case& c :
         {Case{0, "just now"}, Case{1.99, "just now"}, Case{2, "2s ago"}, Case{29.7, "29s ago"}, Case{89.9, "89s ago"},
          Case{90, "1m ago"}, Case{95, "1m ago"}, Case{5399, "89m ago"}, Case{5400, "1h ago"}, Case{86400, "24h ago"}})
        EXPECT_EQ(fmtDur(c.seconds), c.text) << c.seconds;
}

// Live is set here from the age, 30 seconds included, because the report takes the flag as given.
ClusterNode node(std::string id, std::string role, int64_t idx, int64_t count, double age) {
    ClusterNode n;
    n.NodeID = std::move(id);
    n.Role = std::move(role);
    n.ShardIndex = idx;
    n.ShardCount = count;
    n.Age = age;
    n.Live = age <= 30;
    return n;
}

// An address of each home shard of `count`.
std::vector<std::string> homes(int64_t count, int perShard) {
    std::vector<std::string> out;
    std::vector<int> have(static_cast<size_t>(count), 0);
    // Goes on until each home shard has perShard addresses: homes(3, 2) stops at 6. Surplus
    // addresses of a full shard are skipped, so the counts are exact.
    for (int i = 0; static_cast<int>(out.size()) < count * perShard; ++i) {
        const std::string a = "user" + std::to_string(i) + "@example.org";
        int& n = have[static_cast<size_t>(HomeShard(a, count))];
        if (n < perShard) {
            ++n;
            out.push_back(a);
        }
    }
    return out;
}

TEST(ClusterReportRules, ALoneNodeReportsSingleWithoutTheRegistry) {
    // An error stands in for the registry. If the report looked at it, a warning would appear
    // below.
    const qv::Result<std::vector<ClusterNode>> unread = qv::Error("not read");
    const ClusterReport r = BuildClusterReport({"all", 0, 1}, "1.5.0", unread, {"a@example.org"});
    EXPECT_EQ(r.Mode, "single");
    ASSERT_EQ(r.Nodes.size(), 1u);
    // The report makes up this one node from the placement and version it was given.
    EXPECT_EQ(r.Nodes[0].NodeID, "this-server");
    EXPECT_EQ(r.Nodes[0].Role, "all");
    EXPECT_EQ(r.Nodes[0].Version, "1.5.0");
    EXPECT_TRUE(r.Nodes[0].Live);
    EXPECT_TRUE(qv::isZero(r.Nodes[0].LastSeen)) << "never registered, so never seen";
    EXPECT_TRUE(r.Shards.empty());
    EXPECT_TRUE(r.Warnings.empty());
    EXPECT_FALSE(r.Failover);
}

TEST(ClusterReportRules, ADeadShardIsShownAdoptedByThePositionalOwner) {
    // w1 is silent for 45 seconds, so shard 1 is dead. Shard 2 has two live nodes, listed with the
    // larger id first.
    const std::vector<ClusterNode> nodes = {node("w0", "worker", 0, 3, 3), node("w1", "worker", 1, 3, 45),
                                            node("w2b", "worker", 2, 3, 2), node("w2a", "all", 2, 3, 1),
                                            node("web", "web", 0, 1, 1)};
    // The caller is a web node and owns no shard itself; the count of 3 in its placement decides
    // how many shards are listed.
    const ClusterReport r = BuildClusterReport({"web", 0, 3}, "v", nodes, homes(3, 2));
    EXPECT_EQ(r.Mode, "cluster");
    EXPECT_EQ(r.Nodes.size(), 5u);
    ASSERT_EQ(r.Shards.size(), 3u);
    EXPECT_EQ(r.Shards[0].Status, "live");
    EXPECT_EQ(r.Shards[0].OwnerNode, "w0");
    EXPECT_EQ(r.Shards[1].Status, "failover");
    EXPECT_EQ(r.Shards[1].OwnerNode, "");
    // Live set [0 2]: 1 modulo 2 = position 1, shard 2, whose owner is its smallest node id.
    EXPECT_EQ(r.Shards[1].AdoptedBy, "w2a");
    // The smallest id wins, whatever the list order and although w2a has the role "all".
    EXPECT_EQ(r.Shards[2].OwnerNode, "w2a");
    // Users are counted by home shard, so shard 1 keeps its 2 while adopted and shard 2 does not
    // show 4.
    for (const auto& s : r.Shards) EXPECT_EQ(s.Users, 2) << s.Shard;
    EXPECT_TRUE(r.Failover);
    EXPECT_TRUE(r.Warnings.empty()) << "an \"all\" node beside a worker is no duplicate claim";
}

TEST(ClusterReportRules, WarningsForSilenceDuplicatesAndMismatchedCounts) {
    // The web node's count of 7 draws no warning. Silent nodes are still checked: old and y4 are
    // named after 400 and 900 seconds. Nodes with the same foreign count share one line, as x4 and
    // y4 do.
    const std::vector<ClusterNode> nodes = {
        node("old", "worker", 0, 5, 400), node("w", "web", 0, 7, 1),     node("x4", "all", 0, 4, 2),
        node("aa", "worker", 1, 3, 5),    node("zz", "worker", 1, 3, 5), node("y4", "worker", 3, 4, 900),
    };
    const ClusterReport r = BuildClusterReport({"worker", 1, 3}, "v", nodes, {});
    // Both workers claim shard 1; the smaller id is shown as owner and the clash becomes a
    // warning.
    EXPECT_EQ(r.Shards[1].OwnerNode, "aa");
    EXPECT_EQ(r.Warnings, (std::vector<std::string>{
                              "Node(s) old declare CLUSTER_SHARD_COUNT=5 but this node declares 3 — ownership math is "
                              "inconsistent; align all nodes.",
                              "Node(s) x4, y4 declare CLUSTER_SHARD_COUNT=4 but this node declares 3 — ownership math "
                              "is inconsistent; align all nodes.",
                              "Shard 1 claimed by two live workers (aa and zz) — check CLUSTER_SHARD_INDEX.",
                          }));

    // 31 seconds is just past the limit. With no live shard nobody can adopt, so both shards are
    // "down" and Failover stays false.
    const ClusterReport silent =
        BuildClusterReport({"worker", 0, 2}, "v", std::vector<ClusterNode>{node("s", "worker", 0, 2, 31)}, {});
    EXPECT_EQ(silent.Shards[0].Status, "down");
    EXPECT_EQ(silent.Shards[1].Status, "down");
    EXPECT_FALSE(silent.Failover);
    EXPECT_EQ(
        silent.Warnings,
        (std::vector<std::string>{"No live workers — all shards down. Real-time sync for all users is stopped."}));

    // Unlike the lone node above, a clustered one needs the registry, so the read error reaches
    // the reader as a warning and the lists stay empty.
    const qv::Result<std::vector<ClusterNode>> failed = qv::Error("no table");
    const ClusterReport broken = BuildClusterReport({"worker", 0, 2}, "v", failed, {});
    EXPECT_TRUE(broken.Nodes.empty());
    EXPECT_TRUE(broken.Shards.empty());
    EXPECT_EQ(broken.Warnings, (std::vector<std::string>{"registry read failed: no table"}));
}

}  // namespace cluster_report_test
