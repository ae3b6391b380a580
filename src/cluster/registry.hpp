// The node registry read as the cluster sees it: each row of `cluster_nodes` (store/cluster/nodes)
// with its age and whether it is live.
//
// A row's age is measured on one clock with its `last_seen`: on MariaDB/MySQL against the
// database's own NOW(3), read in the same query; on SQLite against `clock` (the process's time,
// taken just before the query), as SQLite's own clock writes `last_seen` there.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/cluster/nodes.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::cluster {

// A node counts as live while its last heartbeat is at most this old.
inline constexpr std::chrono::milliseconds kLiveWindow{30'000};

using store::NodeRegistration;

// A registry row as the cluster reads it: what the node registered, when it was last seen, and
// how that stands against the live window.
struct ClusterNode : store::NodeRegistration {
    Time LastSeen{};
    double Age = 0;  // seconds since LastSeen, never negative
    bool Live = false;
};

// Every row, by shard index then node id, with Age and Live. A row that cannot be read is
// logged ("[cluster] scan cluster_nodes row: …") and skipped.
Result<std::vector<ClusterNode>> AllClusterNodes(sql::Pool& db, const Clock& clock,
                                                 std::chrono::milliseconds liveWindow = kLiveWindow);

struct LiveNodes {
    std::vector<ClusterNode> mail;  // roles "all" and "worker"
    std::vector<ClusterNode> web;   // role "web"
};
// The live rows of AllClusterNodes split by role; other roles are left out.
LiveNodes SplitLive(const std::vector<ClusterNode>& nodes);
Result<LiveNodes> LiveClusterNodes(sql::Pool& db, const Clock& clock,
                                   std::chrono::milliseconds liveWindow = kLiveWindow);

// The ids of every live node, whatever its role; none when the registry cannot be read.
std::optional<std::vector<std::string>> LiveNodeIDs(sql::Pool& db, const Clock& clock,
                                                    std::chrono::milliseconds liveWindow = kLiveWindow);

}  // namespace qv::cluster
