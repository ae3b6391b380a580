// This node's place in the cluster, read once from CLUSTER_ROLE, CLUSTER_SHARD_INDEX and
// CLUSTER_SHARD_COUNT. A process without them is role "all" with one shard and owns everyone.
// The cluster's timings come from CLUSTER_HEARTBEAT_SECONDS (10), CLUSTER_NODE_TIMEOUT_SECONDS
// (30), CLUSTER_RECONCILE_SECONDS (10) and OUTBOX_LEASE_SECONDS (60); a value that is not a
// whole number of seconds from 1 to a day keeps the default. Every node must use the same.
#pragma once

#include <chrono>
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
    // How often a node refreshes its registry row; how old a row may be and still count as
    // live; how often ownership of the mail loops is reconciled; how long a write-back job's
    // claim holds unless its node renews it (renewed every third of it).
    std::chrono::milliseconds HeartbeatEvery{10'000};
    std::chrono::milliseconds LiveWindow{30'000};
    std::chrono::milliseconds ReconcileEvery{10'000};
    std::chrono::milliseconds JobLease{60'000};

    // Whether the account's home shard is this node's shard.
    bool OwnsUser(std::string_view email) const;
};

ClusterConfig LoadCluster(const EnvLookup& env = processEnv());

// 32-bit FNV-1a of the bytes.
uint32_t fnv1a32(std::string_view bytes);
// The account's home shard: FNV-1a of the trimmed, lower-cased address modulo the count.
int64_t HomeShard(std::string_view email, int64_t shardCount);

}  // namespace qv::config
