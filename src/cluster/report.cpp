/*
 * Builds the cluster status from data already read, without touching the registry itself.
 * BuildClusterReport fills in this node's settings, returns early for a lone node or a failed
 * read, and otherwise splits the rows by liveness and hands them to the helpers. The helpers
 * append to the same report and take its ShardCount as the reference, so that field must be set
 * before they run.
 */
#include "cluster/report.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "cluster/ownership.hpp"

namespace qv::cluster {

// Limits are compared with the unrounded value and the units are cut off, not rounded: 89.9 gives
// "89s ago", 90 gives "1m ago", 5399 gives "89m ago" and 5400 gives "1h ago".
std::string fmtDur(double seconds) {
    if (seconds < 2) return "just now";
    const auto whole = static_cast<int64_t>(seconds);
    if (seconds < 90) return fmt::format("{}s ago", whole);
    if (seconds < 5400) return fmt::format("{}m ago", whole / 60);
    return fmt::format("{}h ago", whole / 3600);
}

// The same test as Clustered in ownership.cpp; keep the two in step, or a node could register and
// still report itself as single.
bool ReportsCluster(const config::ClusterConfig& c) {
    return c.Role == "web" || c.Role == "worker" || c.ShardCount > 1;
}

namespace {

void addShards(ClusterReport& rep, const std::vector<ClusterNode>& liveMail, const std::vector<std::string>& accounts) {
    const int64_t count = rep.ShardCount;
    const std::vector<int64_t> live = ShardSetFromNodes(liveMail, count);
    // The clamp keeps a negative count from turning into a huge size in the cast.
    std::vector<int64_t> users(static_cast<size_t>(std::max<int64_t>(count, 0)), 0);
    for (const auto& a : accounts) {
        const int64_t home = HomeShard(a, count);
        // HomeShard answers 0 for any count below 2, so with a count of 0 this check keeps the
        // index out of the empty vector.
        if (home >= 0 && home < count) ++users[static_cast<size_t>(home)];
    }
    // The owner of a live shard: its live mail node with the smallest id.
    std::map<int64_t, std::string> owner;
    for (const auto& n : liveMail) {
        // The same count filter as in ShardSetFromNodes, so each shard in the live list has an
        // entry in owner. Indexes out of range may get in too, but the loop below never looks them
        // up.
        if (n.ShardCount != count) continue;
        auto it = owner.find(n.ShardIndex);
        // Ids compare as text, so "node-10" comes before "node-2".
        if (it == owner.end() || n.NodeID < it->second) owner[n.ShardIndex] = n.NodeID;
    }
    for (int64_t s = 0; s < count; ++s) {
        ShardRow row;
        row.Shard = s;
        row.Users = users[static_cast<size_t>(s)];
        if (std::binary_search(live.begin(), live.end(), s)) {
            row.Status = "live";
            row.OwnerNode = owner[s];
        } else if (!live.empty()) {
            row.Status = "failover";
            // With 4 shards and live {0, 2}, shard 3 gives 3 % 2 = 1 and goes to live[1] = 2. The
            // list is not empty here, so OwnerShard cannot return -1.
            row.AdoptedBy = owner[OwnerShard(s, live)];
            rep.Failover = true;
        } else {
            row.Status = "down";
        }
        rep.Shards.push_back(std::move(row));
    }
    if (live.empty())
        rep.Warnings.push_back("No live workers — all shards down. Real-time sync for all users is stopped.");
}

void addDuplicateWorkerWarnings(ClusterReport& rep, const std::vector<ClusterNode>& liveMail) {
    std::map<int64_t, std::string> first;
    for (const auto& n : liveMail) {
        if (n.Role != "worker" || n.ShardCount != rep.ShardCount) continue;
        // emplace leaves an existing entry alone, so each later worker is paired with the first
        // one: three workers on a shard give two warnings.
        auto [it, fresh] = first.emplace(n.ShardIndex, n.NodeID);
        if (!fresh)
            rep.Warnings.push_back(
                fmt::format("Shard {} claimed by two live workers ({} and {}) — check CLUSTER_SHARD_INDEX.",
                            n.ShardIndex, it->second, n.NodeID));
    }
}

// Looks at all rows, stale ones included, and groups them by declared count, giving one warning
// per differing count with its node ids joined.
void addShardCountWarnings(ClusterReport& rep, const std::vector<ClusterNode>& all) {
    std::map<int64_t, std::vector<std::string>> byCount;
    for (const auto& n : all)
        if ((n.Role == "worker" || n.Role == "all") && n.ShardCount != rep.ShardCount)
            byCount[n.ShardCount].push_back(n.NodeID);
    for (const auto& [count, ids] : byCount)
        rep.Warnings.push_back(fmt::format(
            "Node(s) {} declare CLUSTER_SHARD_COUNT={} but this node declares {} — ownership math is inconsistent; "
            "align all nodes.",
            fmt::join(ids, ", "), count, rep.ShardCount));
}

}  // namespace

ClusterReport BuildClusterReport(const config::ClusterConfig& cluster, const std::string& version,
                                 const Result<std::vector<ClusterNode>>& nodes,
                                 const std::vector<std::string>& accounts) {
    ClusterReport rep;
    rep.Role = cluster.Role;
    rep.ShardIndex = cluster.ShardIndex;
    rep.ShardCount = cluster.ShardCount;
    if (!ReportsCluster(cluster)) {
        rep.Mode = "single";
        ClusterNode self;
        self.NodeID = "this-server";
        self.Role = "all";
        self.ShardCount = 0;
        self.Version = version;
        // Never registered: no times, and so no age.
        self.StartedAt = zeroTime();
        self.LastSeen = zeroTime();
        self.Live = true;
        rep.Nodes.push_back(std::move(self));
        return rep;
    }
    rep.Mode = "cluster";
    // A failed read leaves the node and shard tables empty; calling addShards here would wrongly
    // show every shard as down.
    if (!nodes) {
        rep.Warnings.push_back("registry read failed: " + nodes.error().message);
        return rep;
    }
    rep.Nodes = *nodes;
    // Liveness from the same read: every row's age was measured against one clock reading.
    const LiveNodes live = SplitLive(*nodes);
    addShards(rep, live.mail, accounts);
    addDuplicateWorkerWarnings(rep, live.mail);
    addShardCountWarnings(rep, *nodes);
    std::sort(rep.Warnings.begin(), rep.Warnings.end());
    return rep;
}

}  // namespace qv::cluster
