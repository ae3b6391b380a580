/*
 * Decides which shard runs an account's mail from the configured placement and one read of the
 * node registry. Ownership::Read keeps the live shard set as a snapshot, and the member IsMine
 * then answers from it without further I/O, so accounts checked on one object are judged against
 * the same set. The set passes from ShardSetFromNodes to OwnerShard, which relies on its order.
 */
#include "cluster/ownership.hpp"

#include <algorithm>

namespace qv::cluster {

namespace {

bool runsMail(const config::ClusterConfig& c) { return c.Role == "all" || c.Role == "worker"; }

}  // namespace

bool Clustered(const config::ClusterConfig& c) { return c.Role == "web" || c.Role == "worker" || c.ShardCount > 1; }

std::vector<int64_t> ShardSetFromNodes(const std::vector<ClusterNode>& nodes, int64_t shardCount) {
    std::vector<int64_t> out;
    for (const auto& n : nodes)
        if (n.ShardCount == shardCount && n.ShardIndex >= 0 && n.ShardIndex < shardCount) out.push_back(n.ShardIndex);
    // OwnerShard needs an ascending, distinct list: it searches by bisection, and two nodes on one
    // shard would otherwise count twice in its modulo.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::optional<std::vector<int64_t>> LiveShards(sql::Pool& db, int64_t shardCount, const Clock& clock,
                                               std::chrono::milliseconds liveWindow) {
    auto live = LiveClusterNodes(db, clock, liveWindow);
    if (!live) return std::nullopt;
    return ShardSetFromNodes(live->mail, shardCount);
}

int64_t OwnerShard(int64_t home, const std::vector<int64_t>& live) {
    if (live.empty()) return -1;
    if (std::binary_search(live.begin(), live.end(), home)) return home;
    // With live shards {0, 2, 3}, home 1 gives 1 % 3 = 1, so live[1] = 2 adopts it.
    return live[static_cast<size_t>(home % static_cast<int64_t>(live.size()))];
}

Ownership Ownership::Read(const config::ClusterConfig& cluster, sql::Pool& db, const Clock& clock,
                          std::chrono::milliseconds liveWindow) {
    Ownership o;
    o.cluster_ = cluster;
    if (runsMail(cluster) && cluster.ShardCount >= 2) o.live_ = LiveShards(db, cluster.ShardCount, clock, liveWindow);
    return o;
}

bool Ownership::IsMine(std::string_view email) const {
    if (!runsMail(cluster_)) return false;
    if (cluster_.ShardCount < 2) return true;
    const int64_t home = HomeShard(email, cluster_.ShardCount);
    // The returns above cover the cases where Read skips the registry, so an empty live_ here
    // means the read failed.
    if (!live_) return cluster_.ShardIndex == home;
    return OwnerShard(home, *live_) == cluster_.ShardIndex;
}

bool IsMine(const config::ClusterConfig& cluster, sql::Pool& db, std::string_view email, const Clock& clock,
            std::chrono::milliseconds liveWindow) {
    return Ownership::Read(cluster, db, clock, liveWindow).IsMine(email);
}

}  // namespace qv::cluster
