// This node's identity in the registry and the heartbeat that keeps its row fresh.
//
// Register writes the row at once (before the caller starts the reconciler and the mail loops,
// so ownership sees this node from the first question); Run refreshes it every 10 s until its
// signal fires, then deletes it. Both do nothing unless the node is clustered. Failures are
// logged and retried at the next tick. Register and Run are meant for one thread each; the
// object is safe to share between them.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "cluster/registry.hpp"
#include "config/cluster.hpp"
#include "util/time.hpp"

namespace qv::config {
class Config;
}
namespace qv::store {
class Handle;
}

namespace qv::cluster {

// The machine's host name, or "unknown" when it is empty or unreadable.
std::string HostName();
// "<host name>:<PORT as configured>".
std::string NodeID(const config::Config& cfg);
// When this process started: fixed at first use, which the server assembly makes early.
Time ProcessStartTime();
// The registration of this process.
NodeRegistration ThisNode(const config::Config& cfg, const config::ClusterConfig& cluster);

class Heartbeat {
public:
    explicit Heartbeat(std::chrono::milliseconds every = std::chrono::seconds(10)) : every_(every) {}

    // Binds the heartbeat to the store and registers the node at once; logs
    // "[cluster] initial registration failed: …" on failure and "[cluster] node … registered …".
    void Register(std::shared_ptr<store::Handle> store, config::ClusterConfig cluster, NodeRegistration node);
    // Refreshes the row every period until `cancel` fires, then deletes it. Returns at once when
    // Register was not called for a clustered node.
    void Run(std::stop_token cancel);

private:
    const std::chrono::milliseconds every_;
    std::mutex mu_;  // guards the binding below
    std::shared_ptr<store::Handle> store_;
    NodeRegistration node_;
};

}  // namespace qv::cluster
