// This node's place in the cluster, read once from CLUSTER_ROLE, CLUSTER_SHARD_INDEX and
// CLUSTER_SHARD_COUNT. A process without them is role "all" with one shard and owns everyone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/env.hpp"

namespace qv::config {

// One of "all", "web", "worker".
using ClusterRole = std::string;

struct ClusterConfig {
    ClusterRole Role = "all";
    int64_t ShardIndex = 0;
    int64_t ShardCount = 1;

    // Whether the account's home shard is this node's shard.
    bool OwnsUser(std::string_view email) const;
};

ClusterConfig LoadCluster(const EnvLookup& env = processEnv());

// 32-bit FNV-1a of the bytes.
uint32_t fnv1a32(std::string_view bytes);
// The account's home shard: FNV-1a of the trimmed, lower-cased address modulo the count.
int64_t HomeShard(std::string_view email, int64_t shardCount);

}  // namespace qv::config
