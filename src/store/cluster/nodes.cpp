#include "store/cluster/nodes.hpp"

#include <chrono>

#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/exec_status.hpp"
#include "util/log.hpp"

namespace qv::store {

namespace {

constexpr std::string_view kColumns =
    "node_id, role, shard_index, shard_count, hostname, version, started_at, last_seen";

}  // namespace

Status UpsertClusterNode(sql::Pool& db, const NodeRegistration& n) {
    const char* sql =
        detail::onSQLite(db)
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
    return detail::execStatus(
        db.exec(sql, n.NodeID, n.Role, n.ShardIndex, n.ShardCount, n.Hostname, n.Version, n.StartedAt));
}

void DeleteClusterNode(sql::Pool& db, std::string_view nodeID) {
    (void)db.exec("DELETE FROM cluster_nodes WHERE node_id = ?", std::string(nodeID));
}

void PruneClusterNodes(sql::Pool& db, const Clock& clock) {
    if (detail::onSQLite(db)) {
        (void)db.exec("DELETE FROM cluster_nodes WHERE last_seen < ?", clock.now() - std::chrono::hours(24));
    } else {
        (void)db.exec("DELETE FROM cluster_nodes WHERE last_seen < NOW() - INTERVAL 24 HOUR");
    }
}

Result<std::vector<ClusterNodeRow>> ClusterNodeRows(sql::Pool& db, const Clock& clock) {
    const bool sqlite = detail::onSQLite(db);
    const Time processNow = clock.now();
    std::string sql = "SELECT " + std::string(kColumns);
    if (!sqlite) sql += ", NOW(3)";
    sql += " FROM cluster_nodes ORDER BY shard_index ASC, node_id ASC";
    auto rows = db.query(sql);
    if (!rows) return rows.error();
    std::vector<ClusterNodeRow> out;
    while (rows->next()) {
        ClusterNodeRow r;
        r.Now = processNow;
        NodeRegistration& n = r.Node;
        Status st = sqlite ? rows->scan(n.NodeID, n.Role, n.ShardIndex, n.ShardCount, n.Hostname, n.Version,
                                        n.StartedAt, r.LastSeen)
                           : rows->scan(n.NodeID, n.Role, n.ShardIndex, n.ShardCount, n.Hostname, n.Version,
                                        n.StartedAt, r.LastSeen, r.Now);
        if (!st) {
            log::printf("[cluster] scan cluster_nodes row: {}", st.error().message);
            continue;
        }
        out.push_back(std::move(r));
    }
    if (Status st = rows->status(); !st) return st.error();
    return out;
}

}  // namespace qv::store
