/*
 * Decides whether this node handles an account: its home shard does while live, otherwise one live
 * shard picked from the home index, so nodes reading the same rows agree without coordinating.
 */
#include <chrono>

#include "mail/live/live.hpp"
#include "sql/pool.hpp"

namespace qv::mail::live {

Result<std::vector<int64_t>> LiveShards(sql::Pool& db, int64_t shardCount, Time since) {
    // Rows with another shard_count are left out, since their indexes divide the accounts
    // differently.
    auto rows = db.query(
        "SELECT DISTINCT shard_index FROM cluster_nodes WHERE role IN ('all', 'worker') AND shard_count = ? "
        "AND shard_index >= 0 AND shard_index < ? AND last_seen >= ? ORDER BY shard_index",
        shardCount, shardCount, since);
    if (!rows) return rows.error();
    std::vector<int64_t> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        int64_t idx = 0;
        if (Status s = r.scan(idx); !s) return s;
        out.push_back(idx);
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

bool IsMine(const config::ClusterConfig& cluster, sql::Pool& db, std::string_view email, Time now,
            std::chrono::milliseconds liveWindow) {
    if (cluster.Role != "all" && cluster.Role != "worker") return false;
    if (cluster.ShardCount < 2) return true;
    const int64_t home = config::HomeShard(email, cluster.ShardCount);
    auto live = LiveShards(db, cluster.ShardCount,
                           now - std::chrono::duration_cast<std::chrono::microseconds>(liveWindow));
    // If the lookup fails, fall back to the home shard alone.
    if (!live) return cluster.ShardIndex == home;
    // Also keeps the modulo below from dividing by zero.
    if (live->empty()) return false;
    for (int64_t s : *live)
        if (s == home) return cluster.ShardIndex == home;
    // Home 5 with live {0, 2, 3}: 5 % 3 = 2, so shard 3 adopts. This relies on the query's ORDER
    // BY.
    const int64_t adopter = (*live)[static_cast<size_t>(home % static_cast<int64_t>(live->size()))];
    return cluster.ShardIndex == adopter;
}

}  // namespace qv::mail::live
