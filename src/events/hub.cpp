/*
 * Delivers an event to the clients registered under an address, after showing it to the tap.
 * HubState keeps the address map and the tap behind one shared mutex; Broadcast copies the list
 * and the tap under the read lock and works on the copies unlocked, so a client may still be
 * offered an event just after it unsubscribed. subscribe adds a client to its lists and returns a
 * Subscription, which later takes it out through unsubscribe and closes it.
 */
#include "events/hub.hpp"

#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "events/client.hpp"
#include "events/event.hpp"
#include "events/relay.hpp"
#include "store/handle.hpp"
#include "util/log.hpp"

namespace qv::events {
namespace detail {

struct HubState {
    config::ClusterConfig cluster;
    std::shared_ptr<store::Handle> store;  // never null

    mutable std::shared_mutex mu;  // guards streams and tap
    // Address (exact bytes) -> streams registered under it, in subscription order. An address
    // keeps its entry when its list empties: the map is bounded by the accounts that ever
    // opened a stream here.
    std::map<std::string, std::vector<std::shared_ptr<Client>>, std::less<>> streams;
    std::shared_ptr<Tap> tap;

    std::vector<std::shared_ptr<Client>> copyList(std::string_view email, std::shared_ptr<Tap>* tapOut) const {
        std::shared_lock lk(mu);
        if (tapOut) *tapOut = tap;
        // The map's std::less<> lets this lookup use the string_view without building a
        // std::string.
        auto it = streams.find(email);
        return it == streams.end() ? std::vector<std::shared_ptr<Client>>{} : it->second;
    }

    static void offerAll(std::vector<std::shared_ptr<Client>>& list, std::string_view type,
                         const nlohmann::json& data) {
        // back() below needs at least one element, and an event nobody receives is not worth
        // encoding.
        if (list.empty()) return;
        std::string f = frame(type, data);
        // The text is built once and moved into the last client's call, so the loop stops one
        // short: with three clients it serves indexes 0 and 1.
        for (size_t i = 0; i + 1 < list.size(); ++i) list[i]->offer(f);
        list.back()->offer(std::move(f));
    }

    void unsubscribe(const std::shared_ptr<Client>& client, const std::vector<std::string>& addresses) {
        {
            std::unique_lock lk(mu);
            for (const auto& a : addresses) {
                auto it = streams.find(a);
                if (it == streams.end()) continue;
                auto& list = it->second;
                for (auto c = list.begin(); c != list.end(); ++c) {
                    // One entry goes per listed address. An address given twice was registered
                    // twice, and its two passes here remove both entries.
                    if (*c == client) {
                        list.erase(c);
                        break;
                    }
                }
            }
        }
        client->close();
    }
};

}  // namespace detail

Subscription::Subscription(Subscription&& o) noexcept
    : hub_(std::move(o.hub_)), client_(std::move(o.client_)), addresses_(std::move(o.addresses_)) {}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
    if (this != &o) {
        // Ends the registration held so far; overwriting it would leave that client in the lists
        // with nothing to take it out.
        cancel();
        hub_ = std::move(o.hub_);
        client_ = std::move(o.client_);
        addresses_ = std::move(o.addresses_);
    }
    return *this;
}

Subscription::~Subscription() { cancel(); }

void Subscription::cancel() {
    // Moving both pointers out leaves them null, so a second cancel, or the destructor of a
    // moved-from object, does nothing. addresses_ stays readable after a cancel.
    auto hub = std::move(hub_);
    auto client = std::move(client_);
    if (hub && client) hub->unsubscribe(client, addresses_);
}

Hub::Hub() : Hub(HubOptions{}) {}

Hub::Hub(HubOptions opts) : s_(std::make_shared<detail::HubState>()) {
    s_->cluster = std::move(opts.Cluster);
    // An empty Handle replaces an unset store, so Broadcast and store() can dereference the
    // pointer without a check.
    s_->store = opts.Store ? std::move(opts.Store) : std::make_shared<store::Handle>();
}

Hub::~Hub() = default;

void Hub::SetTap(std::shared_ptr<Tap> tap) {
    std::unique_lock lk(s_->mu);
    s_->tap = std::move(tap);
}

void Hub::Broadcast(std::string_view email, std::string_view type, const nlohmann::json& data) {
    // Held here so that a SetTap during the call cannot destroy the tap while it runs.
    std::shared_ptr<Tap> tap;
    auto list = s_->copyList(email, &tap);
    if (tap) {
        try {
            tap->Event(email, type, data);
        } catch (const std::exception& e) {
            // The producer never sees a failure of the observer.
            log::printf("[sse] tap failed: {}", e.what());
        } catch (...) {
            log::printf("[sse] tap failed");
        }
    }
    // One local stream is enough to keep the event off the relay. With none, a "worker" writes a
    // row and a node of another role lets the event go.
    if (list.empty()) {
        if (s_->cluster.Role == "worker") {
            auto pool = s_->store->pool();
            relayToDB(pool.get(), email, type, data);
        }
        return;
    }
    detail::HubState::offerAll(list, type, data);
}

void Hub::deliverLocal(std::string_view email, std::string_view type, const nlohmann::json& data) {
    // An account without streams here gives an empty list and the event is dropped; the caller is
    // not told.
    auto list = s_->copyList(email, nullptr);
    detail::HubState::offerAll(list, type, data);
}

Subscription Hub::subscribe(std::shared_ptr<Client> client, std::vector<std::string> addresses) {
    {
        std::unique_lock lk(s_->mu);
        for (const auto& a : addresses) {
            auto it = s_->streams.find(a);
            if (it == s_->streams.end()) it = s_->streams.emplace(a, std::vector<std::shared_ptr<Client>>{}).first;
            it->second.push_back(client);
        }
    }
    Subscription sub;
    sub.hub_ = s_;
    sub.client_ = std::move(client);
    sub.addresses_ = std::move(addresses);
    return sub;
}

size_t Hub::subscribers(std::string_view email) const {
    std::shared_lock lk(s_->mu);
    auto it = s_->streams.find(email);
    return it == s_->streams.end() ? 0 : it->second.size();
}

const config::ClusterConfig& Hub::cluster() const { return s_->cluster; }

std::shared_ptr<sql::Pool> Hub::store() const { return s_->store->pool(); }

}  // namespace qv::events
