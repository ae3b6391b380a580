// The node registry's table (`cluster_nodes`): one row per clustered node, refreshed by its
// heartbeat. Plain functions on the caller's pool; thread-safe as the pool is.
//
// `last_seen` is written by the clock the rows' ages are read against: on MariaDB/MySQL the
// database's own NOW(3), read back with the rows; on SQLite strftime('now'), matched by the
// caller's clock taken just before the read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// What a node registers; the same values at every heartbeat of one process.
struct NodeRegistration {
    std::string NodeID;
    std::string Role;
    int64_t ShardIndex = 0;
    int64_t ShardCount = 1;
    std::string Hostname;
    std::string Version;
    Time StartedAt{};
};

struct ClusterNodeRow {
    NodeRegistration Node;
    Time LastSeen{};
    Time Now{};  // the clock LastSeen is measured against, read with the row
};

// Inserts the row with last_seen now, or overwrites an existing row of the same node id.
Status UpsertClusterNode(sql::Pool& db, const NodeRegistration& node);
// Failures are not reported.
void DeleteClusterNode(sql::Pool& db, std::string_view nodeID);
// Drops rows not seen for 24 hours; failures are not reported.
void PruneClusterNodes(sql::Pool& db, const Clock& clock);
// Every row, by shard index then node id; Now is the database's clock on MariaDB/MySQL and
// `clock` (read once before the query) on SQLite. A row that cannot be read is logged
// ("[cluster] scan cluster_nodes row: …") and skipped.
Result<std::vector<ClusterNodeRow>> ClusterNodeRows(sql::Pool& db, const Clock& clock);

}  // namespace qv::store
