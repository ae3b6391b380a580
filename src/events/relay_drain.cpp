#include <condition_variable>
#include <nlohmann/json.hpp>

#include "events/hub.hpp"
#include "events/relay.hpp"
#include "sql/pool.hpp"
#include "store/events/relay.hpp"
#include "util/log.hpp"
#include "util/require.hpp"

namespace qv::events {

RelayDrain::RelayDrain(Hub& hub, RelayDrainOptions opts) : hub_(hub), opts_(std::move(opts)) {
    util::required(opts_.clock, "the relay drain's clock");
}

RelayDrain::~RelayDrain() { Stop(); }

bool RelayDrain::Start(std::stop_token workers) {
    if (!drainsRelay(hub_.cluster())) return false;
    std::lock_guard lk(mu_);
    if (thread_.joinable()) return true;
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
    if (workers.stop_possible()) {
        // The workers' shared signal ends this loop too; it may fire before we get here.
        watch_ = std::make_unique<std::stop_callback<std::function<void()>>>(
            workers, std::function<void()>([src = thread_.get_stop_source()]() mutable { src.request_stop(); }));
    }
    return true;
}

void RelayDrain::Stop() {
    std::lock_guard lk(mu_);
    watch_.reset();
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    thread_ = std::jthread();
}

bool RelayDrain::running() const {
    std::lock_guard lk(mu_);
    return thread_.joinable();
}

Result<size_t> RelayDrain::drainOnce() {
    auto pool = opts_.store ? opts_.store() : hub_.store();
    if (!pool) return Error("no store connected");
    auto rows = store::DrainRelay(*pool, opts_.limit, *opts_.clock);
    if (!rows) return rows.error();
    std::vector<int64_t> ids;
    ids.reserve(rows->size());
    for (const auto& row : *rows) {
        // A payload that does not decode is deleted all the same: it would never decode later.
        auto data = nlohmann::json::parse(row.Payload, nullptr, false);
        if (!data.is_discarded()) hub_.deliverLocal(row.Email, row.EventType, data);
        ids.push_back(row.ID);
    }
    store::DeleteRelayRows(*pool, ids);
    return ids.size();
}

void RelayDrain::run(std::stop_token st) {
    const auto& c = hub_.cluster();
    log::printf("[sse] relay drain active (role={} shard={}/{})", c.Role, c.ShardIndex, c.ShardCount);
    std::mutex m;
    std::condition_variable_any cv;  // woken only by the stop token
    auto next = std::chrono::steady_clock::now() + opts_.interval;
    while (!st.stop_requested()) {
        {
            std::unique_lock lk(m);
            cv.wait_until(lk, st, next, [] { return false; });
        }
        if (st.stop_requested()) return;
        if (auto r = drainOnce(); !r) log::printf("[sse] relay drain error: {}", r.error().message);
        // A tick that ran late is not made up for: the next one comes a whole interval on.
        next += opts_.interval;
        if (const auto now = std::chrono::steady_clock::now(); next <= now) next = now + opts_.interval;
    }
}

}  // namespace qv::events
