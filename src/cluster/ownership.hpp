// Shard ownership: which node runs the mail loops of an account. An account's home shard is
// config::HomeShard of its address; while a node of that shard is live it is the owner, else
// the live shard at position (home modulo the number of live shards) adopts it; with no live
// shard nobody does. Every node applying the rule to the same registry reaches the same owner.
//
// Role "web" owns nothing; fewer than two shards own everything without reading the registry;
// an unreadable registry falls back to the plain rule (own index equals the home shard).
// Thread-safe; nothing is cached between reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cluster/registry.hpp"
#include "config/cluster.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::cluster {

using config::HomeShard;

// Whether a node of this placement registers (role "web" or "worker", or several shards).
bool Clustered(const config::ClusterConfig& cluster);

// Ascending, distinct shard indexes of the nodes declaring `shardCount` with an index inside it.
std::vector<int64_t> ShardSetFromNodes(const std::vector<ClusterNode>& nodes, int64_t shardCount);

// The live shard set of `shardCount`; nullopt (not an empty list) when the registry cannot be read.
std::optional<std::vector<int64_t>> LiveShards(sql::Pool& db, int64_t shardCount, const Clock& clock,
                                               std::chrono::milliseconds liveWindow = kLiveWindow);

// The owner of `home` given the live set: home itself when live, else the adopter; -1: nobody.
int64_t OwnerShard(int64_t home, const std::vector<int64_t>& live);

// One read of the registry deciding any number of accounts (a reconciler pass).
class Ownership {
public:
    static Ownership Read(const config::ClusterConfig& cluster, sql::Pool& db, const Clock& clock,
                          std::chrono::milliseconds liveWindow = kLiveWindow);
    bool IsMine(std::string_view email) const;

private:
    config::ClusterConfig cluster_;
    std::optional<std::vector<int64_t>> live_;  // nullopt: unread (not needed, or failed)
};

// Ownership::Read for one account.
bool IsMine(const config::ClusterConfig& cluster, sql::Pool& db, std::string_view email, const Clock& clock,
            std::chrono::milliseconds liveWindow = kLiveWindow);

}  // namespace qv::cluster
