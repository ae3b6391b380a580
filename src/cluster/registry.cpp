/*
 * Turns stored registry rows into nodes with an age and a live flag, then narrows them for
 * callers. AllClusterNodes does the only read and the only liveness decision; SplitLive and
 * LiveNodeIDs just filter on its flag, so one list can be split again without a second query.
 */
#include "cluster/registry.hpp"

#include <algorithm>
#include <utility>

namespace qv::cluster {

Result<std::vector<ClusterNode>> AllClusterNodes(sql::Pool& db, const Clock& clock,
                                                 std::chrono::milliseconds liveWindow) {
    auto rows = store::ClusterNodeRows(db, clock);
    if (!rows) return rows.error();
    std::vector<ClusterNode> out;
    out.reserve(rows->size());
    for (auto& r : *rows) {
        ClusterNode n;
        // Assigns only the registration part of the node; r.LastSeen and r.Now are outside the
        // moved value and stay usable below.
        static_cast<NodeRegistration&>(n) = std::move(r.Node);
        n.LastSeen = r.LastSeen;
        const auto age = std::chrono::duration<double>(r.Now - n.LastSeen).count();
        // A last_seen ahead of the clock would give a negative age; it becomes 0 and the node
        // counts as live.
        n.Age = std::max(0.0, age);
        n.Live = n.Age <= std::chrono::duration<double>(liveWindow).count();
        out.push_back(std::move(n));
    }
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

std::optional<std::vector<std::string>> LiveNodeIDs(sql::Pool& db, const Clock& clock,
                                                    std::chrono::milliseconds liveWindow) {
    auto all = AllClusterNodes(db, clock, liveWindow);
    if (!all) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& n : *all)
        if (n.Live) out.push_back(n.NodeID);
    return out;
}

}  // namespace qv::cluster
