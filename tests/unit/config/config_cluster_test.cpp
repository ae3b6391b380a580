/*
 * Checks how the cluster settings are read from an environment map and which users a shard owns by
 * hash. Unusable values never stop the load; they fall back to a working placement. OwnsUser looks
 * only at the configuration, not at which shards are live.
 */
#include <gtest/gtest.h>

#include "config/cluster.hpp"

namespace config_cluster_tests {
using namespace qv::config;

TEST(Cluster, Defaults) {
    auto c = LoadCluster(mapEnv({}));
    EXPECT_EQ(c.Role, "all");
    EXPECT_EQ(c.ShardIndex, 0);
    EXPECT_EQ(c.ShardCount, 1);
    EXPECT_TRUE(c.OwnsUser("anyone@example.com"));
}

// An unknown role becomes "all", an unusable count becomes 1, and an index that is no number or
// outside 0..count-1 becomes 0. A count too large for int64 is capped at INT64_MAX, so index 5
// remains valid.
TEST(Cluster, Settings) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string role;
        int64_t index, count;
    } cases[] = {
        {{{"CLUSTER_ROLE", " Web "}}, "web", 0, 1},
        {{{"CLUSTER_ROLE", "WORKER"}}, "worker", 0, 1},
        {{{"CLUSTER_ROLE", "primary"}}, "all", 0, 1},
        {{{"CLUSTER_SHARD_COUNT", "3"}, {"CLUSTER_SHARD_INDEX", "3"}}, "all", 0, 3},
        {{{"CLUSTER_SHARD_COUNT", "3"}, {"CLUSTER_SHARD_INDEX", " 2 "}}, "all", 2, 3},
        {{{"CLUSTER_SHARD_COUNT", "3"}, {"CLUSTER_SHARD_INDEX", "-1"}}, "all", 0, 3},
        {{{"CLUSTER_SHARD_COUNT", "0"}, {"CLUSTER_SHARD_INDEX", "1"}}, "all", 0, 1},
        {{{"CLUSTER_SHARD_COUNT", "abc"}}, "all", 0, 1},
        {{{"CLUSTER_SHARD_COUNT", "4"}, {"CLUSTER_SHARD_INDEX", "2x"}}, "all", 0, 4},
        {{{"CLUSTER_SHARD_COUNT", "99999999999999999999"}, {"CLUSTER_SHARD_INDEX", "5"}}, "all", 5, INT64_MAX},
    };
    for (const auto& c : cases) {
        auto got = LoadCluster(mapEnv(c.env));
        EXPECT_EQ(got.Role, c.role);
        EXPECT_EQ(got.ShardIndex, c.index);
        EXPECT_EQ(got.ShardCount, c.count);
    }
}

TEST(Cluster, OwnershipByFnvHash) {
    // The empty text gives the FNV-1a starting value, since no byte is mixed in.
    EXPECT_EQ(fnv1a32(""), 2166136261u);
    EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
    ClusterConfig s0{"all", 0, 2}, s1{"all", 1, 2};
    EXPECT_TRUE(s0.OwnsUser("alice@example.com"));
    EXPECT_FALSE(s1.OwnsUser("alice@example.com"));
    EXPECT_TRUE(s1.OwnsUser("bob@example.com"));
    // Blanks and letter case are removed before hashing, so the owner stays the same.
    EXPECT_TRUE(s0.OwnsUser(" Alice@Example.com "));
    // Two shards must disagree on each address: one owner, never none or both.
    for (const char* addr : {"a@x", "carol@example.org", "ÄBC@x.de", "z"})
        EXPECT_NE(s0.OwnsUser(addr), s1.OwnsUser(addr)) << addr;
}

}  // namespace config_cluster_tests
