/*
 * Reads the node's role, shard and timings from the environment and maps addresses to shards. Bad
 * settings are replaced by defaults instead of being reported. HomeShard depends only on the
 * address and the count, which is how nodes agree on a home without talking to each other.
 */
#include "config/cluster.hpp"

#include <charconv>
#include <limits>

#include "util/text.hpp"

namespace qv::config {

namespace {
// Like a lenient integer parse: not a number gives 0, beyond the range its nearest limit.
int64_t parseLenient(std::string_view s) {
    std::string t = text::trimSpace(s);
    std::string_view v = t;
    bool neg = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        neg = v[0] == '-';
        v.remove_prefix(1);
    }
    if (v.empty()) return 0;
    // from_chars would accept the leading digits of "12abc" as 12; this check makes such text 0.
    for (char c : v)
        if (c < '0' || c > '9') return 0;
    uint64_t u = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), u);
    constexpr uint64_t maxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (r.ec == std::errc::result_out_of_range || u > maxPos + (neg ? 1 : 0))
        return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    // The magnitude of the lowest int64_t is one above the highest, so it cannot be cast and then
    // negated; it is returned directly.
    if (neg) return u == maxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
    return static_cast<int64_t>(u);
}
// Whole seconds from 1 to a day; anything else keeps `fallback`.
std::chrono::milliseconds secondsSetting(const EnvLookup& env, const char* name, std::chrono::milliseconds fallback) {
    const int64_t v = parseLenient(env(name).value_or(""));
    if (v < 1 || v > 86'400) return fallback;
    return std::chrono::seconds(v);
}

}  // namespace

ClusterConfig LoadCluster(const EnvLookup& env) {
    ClusterConfig c;
    std::string role = text::toLower(text::trimSpace(env("CLUSTER_ROLE").value_or("")));
    c.Role = (role == "web" || role == "worker" || role == "all") ? role : "all";
    c.ShardIndex = parseLenient(env("CLUSTER_SHARD_INDEX").value_or(""));
    c.ShardCount = parseLenient(env("CLUSTER_SHARD_COUNT").value_or(""));
    // The count is settled first because the index is checked against it: index 4 of 4 shards
    // becomes 0.
    if (c.ShardCount <= 0) c.ShardCount = 1;
    if (c.ShardIndex < 0 || c.ShardIndex >= c.ShardCount) c.ShardIndex = 0;
    c.HeartbeatEvery = secondsSetting(env, "CLUSTER_HEARTBEAT_SECONDS", c.HeartbeatEvery);
    c.LiveWindow = secondsSetting(env, "CLUSTER_NODE_TIMEOUT_SECONDS", c.LiveWindow);
    c.ReconcileEvery = secondsSetting(env, "CLUSTER_RECONCILE_SECONDS", c.ReconcileEvery);
    c.JobLease = secondsSetting(env, "OUTBOX_LEASE_SECONDS", c.JobLease);
    return c;
}

uint32_t fnv1a32(std::string_view bytes) {
    uint32_t h = 2166136261u;
    // The unsigned type matters: a signed char would be sign-extended in the XOR and give another
    // hash for bytes above 127.
    for (unsigned char b : bytes) {
        h ^= b;
        h *= 16777619u;
    }
    return h;
}

int64_t HomeShard(std::string_view email, int64_t shardCount) {
    if (shardCount < 2) return 0;
    // Changing the hash or the normalisation moves accounts to other home shards, so all nodes
    // must switch together. The empty address hashes to 2166136261, which is shard 1 of 4.
    return static_cast<int64_t>(fnv1a32(text::toLower(text::trimSpace(email))) % static_cast<uint64_t>(shardCount));
}

// Looks at the home shard alone; unlike Ownership::IsMine it considers neither the role nor which
// nodes are live.
bool ClusterConfig::OwnsUser(std::string_view email) const {
    if (ShardCount < 2) return true;
    return HomeShard(email, ShardCount) == ShardIndex;
}

}  // namespace qv::config
