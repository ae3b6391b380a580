/*
 * Names this process in the cluster and keeps its registry row alive. Register stores the handle
 * and node under the mutex and writes the row once; Run copies that binding, rewrites the row each
 * period and deletes it on stop. Register has to come first, because Run reads the binding only at
 * its start.
 */
#include "cluster/heartbeat.hpp"

#include <unistd.h>

#include <climits>
#include <condition_variable>

#include "cluster/ownership.hpp"
#include "config/config.hpp"
#include "sql/pool.hpp"
#include "store/cluster/nodes.hpp"
#include "store/handle.hpp"
#include "util/log.hpp"

namespace qv::cluster {

std::string HostName() {
    // gethostname may leave a truncated name unterminated, so the last byte is held back and stays
    // zero.
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
    return buf;
}

std::string NodeID(const config::Config& cfg) { return HostName() + ":" + cfg.Port; }

Time ProcessStartTime() {
    static const Time started = SystemClock::instance().now();
    return started;
}

NodeRegistration ThisNode(const config::Config& cfg, const config::ClusterConfig& cluster) {
    return NodeRegistration{NodeID(cfg), cluster.Role,    cluster.ShardIndex, cluster.ShardCount,
                            HostName(),  config::Version, ProcessStartTime()};
}

void Heartbeat::Register(std::shared_ptr<store::Handle> store, config::ClusterConfig cluster, NodeRegistration node) {
    if (!Clustered(cluster) || !store) return;
    {
        // The binding is saved before the write, so Run can retry a failed first registration; the
        // lock is not held during the database call.
        std::lock_guard lk(mu_);
        store_ = store;
        node_ = node;
    }
    if (Status st = store::UpsertClusterNode(*store->pool(), node); !st)
        log::printf("[cluster] initial registration failed: {}", st.error().message);
    log::printf("[cluster] node {} registered (role={} shard={}/{})", node.NodeID, node.Role, node.ShardIndex,
                node.ShardCount);
}

void Heartbeat::Run(std::stop_token cancel) {
    std::shared_ptr<store::Handle> store;
    NodeRegistration node;
    {
        std::lock_guard lk(mu_);
        store = store_;
        node = node_;
    }
    if (!store) return;
    std::mutex mu;
    std::condition_variable_any cv;
    for (;;) {
        std::unique_lock lk(mu);
        // Nothing notifies this variable and the predicate stays false: the wait ends by timeout,
        // or at once when stop is requested.
        if (cv.wait_for(lk, cancel, every_, [] { return false; }) || cancel.stop_requested()) break;
        lk.unlock();
        // The pool is taken afresh at each tick: after a live switch the row moves with the store.
        if (Status st = store::UpsertClusterNode(*store->pool(), node); !st)
            log::printf("[cluster] heartbeat failed: {}", st.error().message);
    }
    store::DeleteClusterNode(*store->pool(), node.NodeID);
}

}  // namespace qv::cluster
