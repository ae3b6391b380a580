// The cluster event relay: live events that a "worker" node could not deliver itself travel
// as rows of sse_relay in the shared store to the nodes that hold the accounts' streams.
//
// The table's statements are in store/events/relay.hpp. RelayDrain is the loop of the draining
// nodes: every 500 ms it reads up to 200 rows, delivers them to this node's streams and deletes
// them. Several draining nodes share the table without claiming rows: a row reaches the streams
// of the node or nodes that read it before one of them deleted it. store::CleanupRelay, run by
// the maintenance loop, drops rows older than 120 seconds whether delivered or not.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/cluster.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::events {

class Hub;

// The writer used by Broadcast: the payload as JSON text into a row. A payload that cannot be
// encoded is dropped without a word; an insert failure is logged and the event is lost.
void relayToDB(sql::Pool* db, std::string_view email, std::string_view eventType, const nlohmann::json& data);

// Whether the placement runs the drain: role "web", or role "all" with more than one shard.
bool drainsRelay(const config::ClusterConfig& cluster);

struct RelayDrainOptions {
    std::chrono::milliseconds interval{500};
    int64_t limit = 200;
    // The store to drain; unset: the hub's relay store.
    std::function<std::shared_ptr<sql::Pool>()> store{};
    const Clock* clock = nullptr;  // never null
};

// The drain loop on a thread of its own. The hub must outlive it.
class RelayDrain {
public:
    // Throws std::invalid_argument without a clock.
    RelayDrain(Hub& hub, RelayDrainOptions opts);
    ~RelayDrain();  // Stop()
    RelayDrain(const RelayDrain&) = delete;
    RelayDrain& operator=(const RelayDrain&) = delete;

    // Starts the loop when the hub's placement calls for it (drainsRelay) and answers whether
    // it did; returns at once. The loop ends on Stop() or when `workers` fires.
    bool Start(std::stop_token workers = {});
    // Ends the loop and waits for it (at most one drain pass). Safe to call twice.
    void Stop();
    bool running() const;

    // One pass of the loop: read, deliver, delete. Answers the rows it handled.
    Result<size_t> drainOnce();

private:
    void run(std::stop_token st);

    Hub& hub_;
    const RelayDrainOptions opts_;
    mutable std::mutex mu_;  // guards thread_ and watch_
    std::jthread thread_;
    std::unique_ptr<std::stop_callback<std::function<void()>>> watch_;
};

}  // namespace qv::events
