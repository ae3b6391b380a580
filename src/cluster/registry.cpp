#include "cluster/registry.hpp"

#include <algorithm>

#include "sql/pool.hpp"
#include "util/log.hpp"

namespace qv::cluster {

namespace {

constexpr std::string_view kColumns =
    "node_id, role, shard_index, shard_count, hostname, version, started_at, last_seen";

bool onSQLite(const sql::Pool& db) { return db.dialect() == "sqlite"; }

}  // namespace

Status UpsertClusterNode(sql::Pool& db, const NodeRegistration& n) {
    // last_seen comes from the clock the ages are read against (see the header).
    const std::string sql =
        onSQLite(db)
            ? "INSERT INTO cluster_nodes (node_id, role, shard_index, shard_count, hostname, version, started_at, "
              "last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, strftime('%Y-%m-%dT%H:%M:%SZ','now')) "
              "ON CONFLICT(node_id) DO UPDATE SET role = excluded.role, shard_index = excluded.shard_index, "
              "shard_count = excluded.shard_count, hostname = excluded.hostname, version = excluded.version, "
              "started_at = excluded.started_at, last_seen = excluded.last_seen"
            : "INSERT INTO cluster_nodes (node_id, role, shard_index, shard_count, hostname, version, started_at, "
              "last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, NOW(3)) "
              "ON DUPLICATE KEY UPDATE role = VALUES(role), shard_index = VALUES(shard_index), "
              "shard_count = VALUES(shard_count), hostname = VALUES(hostname), version = VALUES(version), "
              "started_at = VALUES(started_at), last_seen = NOW(3)";
    auto r = db.exec(sql, n.NodeID, n.Role, n.ShardIndex, n.ShardCount, n.Hostname, n.Version, n.StartedAt);
    if (!r) return r.error();
    return Status::Ok();
}

void DeleteClusterNode(sql::Pool& db, std::string_view nodeID) {
    (void)db.exec("DELETE FROM cluster_nodes WHERE node_id = ?", std::string(nodeID));
}

void PruneClusterNodes(sql::Pool& db, const Clock& clock) {
    if (onSQLite(db)) {
        (void)db.exec("DELETE FROM cluster_nodes WHERE last_seen < ?", clock.now() - std::chrono::hours(24));
    } else {
        (void)db.exec("DELETE FROM cluster_nodes WHERE last_seen < NOW() - INTERVAL 24 HOUR");
    }
}

Result<std::vector<ClusterNode>> AllClusterNodes(sql::Pool& db, const Clock& clock,
                                                 std::chrono::milliseconds liveWindow) {
    const bool sqlite = onSQLite(db);
    const Time processNow = clock.now();
    std::string sql = "SELECT " + std::string(kColumns);
    if (!sqlite) sql += ", NOW(3)";
    sql += " FROM cluster_nodes ORDER BY shard_index ASC, node_id ASC";
    auto rows = db.query(sql);
    if (!rows) return rows.error();
    std::vector<ClusterNode> out;
    while (rows->next()) {
        ClusterNode n;
        Time now = processNow;
        Status st = sqlite ? rows->scan(n.NodeID, n.Role, n.ShardIndex, n.ShardCount, n.Hostname, n.Version,
                                        n.StartedAt, n.LastSeen)
                           : rows->scan(n.NodeID, n.Role, n.ShardIndex, n.ShardCount, n.Hostname, n.Version,
                                        n.StartedAt, n.LastSeen, now);
        if (!st) {
            log::printf("[cluster] scan cluster_nodes row: {}", st.error().message);
            continue;
        }
        const auto age = std::chrono::duration<double>(now - n.LastSeen).count();
        n.Age = std::max(0.0, age);
        n.Live = n.Age <= std::chrono::duration<double>(liveWindow).count();
        out.push_back(std::move(n));
    }
    if (Status st = rows->status(); !st) return st.error();
    return out;
}

LiveNodes SplitLive(const std::vector<ClusterNode>& nodes) {
    LiveNodes out;
    for (const auto& n : nodes) {
        if (!n.Live) continue;
        if (n.Role == "all" || n.Role == "worker") {
            out.mail.push_back(n);
        } else if (n.Role == "web") {
            out.web.push_back(n);
        }
    }
    return out;
}

Result<LiveNodes> LiveClusterNodes(sql::Pool& db, const Clock& clock, std::chrono::milliseconds liveWindow) {
    auto all = AllClusterNodes(db, clock, liveWindow);
    if (!all) return all.error();
    return SplitLive(*all);
}

}  // namespace qv::cluster
