// The relay's writer and the placement rule of its readers.
#include "events/event.hpp"
#include "events/relay.hpp"
#include "store/events/relay.hpp"
#include "util/log.hpp"

namespace qv::events {

// Runs on the thread that called Broadcast, which waits for the insert; a failure ends in the log
// and is not returned.
void relayToDB(sql::Pool* db, std::string_view email, std::string_view eventType, const nlohmann::json& data) {
    std::string payload;
    if (!encodePayload(data, payload)) return;
    if (!db) {
        log::printf("[sse] relay insert failed: {}", "no store connected");
        return;
    }
    if (Status st = store::RelaySSEEvent(*db, email, eventType, payload); !st)
        log::printf("[sse] relay insert failed: {}", st.error().message);
}

// RelayDrain::Start asks this before it creates a thread: role "all" answers false with one shard
// and true with two.
bool drainsRelay(const config::ClusterConfig& cluster) {
    return cluster.Role == "web" || (cluster.Role == "all" && cluster.ShardCount > 1);
}

}  // namespace qv::events
