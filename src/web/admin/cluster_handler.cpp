/*
 * Answers an administrator's request for the cluster's state as one JSON document. ClusterStatus
 * gathers the registered nodes and the account addresses from the store, lets BuildClusterReport
 * work out the report, and turns its rows into JSON through the helpers above it. When the
 * configuration does not report a cluster, the store is left alone and the report is built from
 * the settings only. The store's dialect decides in which zone the node times are written.
 */
#include "web/admin/cluster_handler.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "cluster/registry.hpp"
#include "cluster/report.hpp"
#include "config/config.hpp"
#include "store/accounts.hpp"
#include "store/handle.hpp"
#include "store/user.hpp"

namespace qv::web {

namespace {

// "YYYY-MM-DD HH:MM:SS" in the zone the store keeps its times in (SQLite: UTC; MariaDB/MySQL:
// the server's local zone); empty for the zero time.
std::string registryTime(Time t, bool utc) {
    if (isZero(t)) return "";
    const time_t secs = static_cast<time_t>(toUnixSeconds(t));
    // The _r variants fill this local struct instead of a shared static one, so concurrent
    // requests cannot overwrite each other's time.
    std::tm tm{};
    if (utc) {
        gmtime_r(&secs, &tm);
    } else {
        localtime_r(&secs, &tm);
    }
    // The text takes 19 characters and a terminator for a four-digit year; 86400 seconds in UTC
    // gives "1970-01-02 00:00:00".
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

nlohmann::ordered_json nodeOut(const cluster::ClusterNode& n, bool utc) {
    nlohmann::ordered_json j;
    j["node_id"] = n.NodeID;
    j["role"] = n.Role;
    j["shard_index"] = n.ShardIndex;
    j["shard_count"] = n.ShardCount;
    j["hostname"] = n.Hostname;
    j["version"] = n.Version;
    j["started_at"] = registryTime(n.StartedAt, utc);
    j["last_seen"] = registryTime(n.LastSeen, utc);
    // The condition covers both tests before the "?": the age is blank only for the "this-server"
    // entry without a last-seen time; other rows show the formatted duration.
    j["age"] = n.NodeID == "this-server" && isZero(n.LastSeen) ? "" : cluster::fmtDur(n.Age);
    j["live"] = n.Live;
    return j;
}

nlohmann::ordered_json shardRow(const cluster::ShardRow& s) {
    nlohmann::ordered_json j;
    j["shard"] = s.Shard;
    j["users"] = s.Users;
    j["owner_node"] = s.OwnerNode;
    j["adopted_by"] = s.AdoptedBy;
    j["status"] = s.Status;
    return j;
}

}  // namespace

AdminClusterHandler::AdminClusterHandler(std::shared_ptr<store::Handle> store, config::ClusterConfig cluster,
                                         std::shared_ptr<const Clock> clock)
    : store_(std::move(store)), cluster_(std::move(cluster)), clock_(std::move(clock)) {}

Result<Reply> AdminClusterHandler::ClusterStatus(http::Request& r) const {
    if (!auth::GetIsAdmin(r)) return Reply::jsonError(403, "admin only");
    cluster::ClusterReport rep;
    bool utc = true;
    if (!cluster::ReportsCluster(cluster_)) {
        // The error stands in for a node list that was never fetched, and the account list is
        // empty.
        rep = cluster::BuildClusterReport(cluster_, config::Version, Error("not read"), {});
    } else {
        // One pool serves the whole block, so dialect, nodes and accounts come from the same
        // database even if the handle moves to another meanwhile.
        const std::shared_ptr<sql::Pool> db = store_->pool();
        utc = db->dialect() == sql::Dialect::SQLite;
        auto nodes = cluster::AllClusterNodes(*db, *clock_, cluster_.LiveWindow);
        std::vector<std::string> accounts;
        // A failed account read counts nobody.
        if (auto users = store::GetAllUsers(*db))
            for (const auto& u : *users) accounts.push_back(u.Email);
        // The outcome of the node read is handed over whole, so a failed read does not end the
        // request here.
        rep = cluster::BuildClusterReport(cluster_, config::Version, nodes, accounts);
    }
    nlohmann::ordered_json out;
    out["mode"] = rep.Mode;
    out["role"] = rep.Role;
    out["shard_index"] = rep.ShardIndex;
    out["shard_count"] = rep.ShardCount;
    // Created as an array first, so that a report without nodes yields [] and not null; the same
    // goes for the shards.
    out["nodes"] = nlohmann::ordered_json::array();
    for (const auto& n : rep.Nodes) out["nodes"].push_back(nodeOut(n, utc));
    out["shards"] = nlohmann::ordered_json::array();
    for (const auto& s : rep.Shards) out["shards"].push_back(shardRow(s));
    out["warnings"] = rep.Warnings;
    out["failover"] = rep.Failover;
    return Reply::json(200, out);
}

}  // namespace qv::web
