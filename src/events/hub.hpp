// The live-event hub: producers anywhere in the process Broadcast an event for an account;
// the hub shows it to the observer (Tap) first, then queues it, without ever waiting, for
// every open event stream registered under that address on this node. On a node of role
// "worker" an event for an account with no stream here is written to the cluster relay
// instead (events/relay.hpp), from which the draining nodes deliver it with deliverLocal.
//
// One hub per process, built by the server assembly with the node's cluster placement; the
// stream endpoint and the relay drain hold a reference to it. Subscriptions keep the hub's
// state alive, so a stream that ends after the Hub object is gone still unsubscribes safely.
//
// Thread-safe. The read-write lock guards the stream map and the tap only: the read lock is
// held while one list is copied and the tap read, the write lock while the tap is installed
// or a stream subscribes or leaves. No tap call, queueing or relay write happens under it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/cluster.hpp"

namespace qv::store {
class Handle;
}
namespace qv::sql {
class Pool;
}

namespace qv::events {

class Client;

// An observer of every event broadcast on this node (the desktop shell's bridge).
class Tap {
public:
    virtual ~Tap() = default;
    // Runs on the producer's thread, before the event is queued, with no lock held; a slow
    // tap delays that producer and nothing else.
    virtual void Event(std::string_view email, std::string_view type, const nlohmann::json& data) = 0;
};

struct HubOptions {
    config::ClusterConfig Cluster{};
    // The store the relay writes to; unset: none (relay writes fail with kind "closed").
    std::shared_ptr<store::Handle> Store{};
};

class Hub;

namespace detail {
struct HubState;
}

// One client registered under its addresses; cancel() (or destruction) unsubscribes it: under
// the write lock the client leaves the list of each address, then its queue is closed.
class Subscription {
public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();
    void cancel();
    const std::vector<std::string>& addresses() const { return addresses_; }

private:
    friend class Hub;
    std::shared_ptr<detail::HubState> hub_;
    std::shared_ptr<Client> client_;
    std::vector<std::string> addresses_;
};

class Hub {
public:
    Hub();
    explicit Hub(HubOptions opts);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Installs the observer, replacing any earlier one (nullptr removes it).
    void SetTap(std::shared_ptr<Tap> tap);
    // Never fails and never waits for a stream; on a "worker" node with no local stream for
    // the account the producer waits for the relay insert.
    void Broadcast(std::string_view email, std::string_view type, const nlohmann::json& data);
    // This node's streams of the account only: no tap, no relay.
    void deliverLocal(std::string_view email, std::string_view type, const nlohmann::json& data);

    // Registers the client under each address (duplicates kept, in order).
    [[nodiscard]] Subscription subscribe(std::shared_ptr<Client> client, std::vector<std::string> addresses);
    // Streams registered under the address now.
    size_t subscribers(std::string_view email) const;

    const config::ClusterConfig& cluster() const;
    // The relay's store; may be null when none is connected.
    std::shared_ptr<sql::Pool> store() const;

private:
    std::shared_ptr<detail::HubState> s_;
};

}  // namespace qv::events
