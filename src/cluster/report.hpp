// The cluster status report's rules, from the point of view of the answering node: its node
// entries, the shard table (the ownership rule of ownership.hpp step for step) and the warnings
// about inconsistent settings. No I/O: the caller reads the registry and the accounts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cluster/registry.hpp"
#include "config/cluster.hpp"
#include "util/result.hpp"

namespace qv::cluster {

struct ShardRow {
    int64_t Shard = 0;
    int64_t Users = 0;
    std::string OwnerNode;  // empty unless live
    std::string AdoptedBy;  // empty unless failed over
    std::string Status;     // "live", "failover" or "down"
};

struct ClusterReport {
    std::string Mode;  // "single" or "cluster"
    std::string Role;
    int64_t ShardIndex = 0;
    int64_t ShardCount = 1;
    std::vector<ClusterNode> Nodes;  // in registry order; the single node is "this-server"
    std::vector<ShardRow> Shards;
    std::vector<std::string> Warnings;  // sorted byte-wise
    bool Failover = false;
};

// "just now" below 2 s, "%ds ago" below 90 s, "%dm ago" below 5400 s, else "%dh ago".
std::string fmtDur(double seconds);

// Whether the report reads the registry at all (not for a lone "all" node with one shard).
bool ReportsCluster(const config::ClusterConfig& cluster);

// The report from one read of the registry (`nodes`: its rows or the read's error) and the
// addresses of every account (none counted when the read failed).
ClusterReport BuildClusterReport(const config::ClusterConfig& cluster, const std::string& version,
                                 const Result<std::vector<ClusterNode>>& nodes,
                                 const std::vector<std::string>& accounts);

}  // namespace qv::cluster
