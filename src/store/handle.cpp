/*
 * Builds the immutable snapshots that a Handle publishes and swaps them with one atomic exchange.
 * A handle starts on a closed pool over a connector that opens nothing, and reset() goes back to
 * such a pool; install() publishes a connected snapshot. Both swaps hand back the previous pool
 * and leave closing it to the caller.
 */
#include "store/handle.hpp"

namespace qv::store {

namespace {

// Opens nothing: the pool of a handle that is not connected.
class UnconnectedConnector final : public sql::driver::Connector {
public:
    Result<std::unique_ptr<sql::driver::Connection>> open() override {
        return Error("sql: the store is not connected");
    }
    sql::Dialect dialect() const override { return sql::Dialect::MySQL; }
};

std::shared_ptr<const HandleState> unconnectedState() {
    auto pool = sql::Pool::create(std::make_unique<UnconnectedConnector>(), sql::PoolLimits{});
    // Closed before the state is published, so no caller meets this pool open.
    pool->close();
    auto st = std::make_shared<HandleState>();
    st->Pool = std::move(pool);
    return st;
}

std::shared_ptr<const HandleState> connectedState(std::shared_ptr<sql::Pool> pool, sql::PoolInfo target) {
    auto st = std::make_shared<HandleState>();
    st->Pool = std::move(pool);
    st->Target = std::move(target);
    st->connected = true;
    return st;
}

}  // namespace

Handle::Handle() : slot_(unconnectedState()) {}

Handle::Handle(std::shared_ptr<sql::Pool> pool, sql::PoolInfo target)
    : slot_(connectedState(std::move(pool), std::move(target))) {}

std::shared_ptr<sql::Pool> Handle::install(std::shared_ptr<sql::Pool> pool, sql::PoolInfo target) {
    // The release half lets a reader that loads the new pointer see a fully built state.
    auto prev = slot_.exchange(connectedState(std::move(pool), std::move(target)), std::memory_order_acq_rel);
    return prev->Pool;
}

int64_t acquireTimeoutsOnThisThread() { return sql::acquireTimeoutsOnThisThread(); }

int64_t writesRefusedOnThisThread() { return sql::detail::writesRefusedOnThisThread(); }

std::shared_ptr<sql::Pool> Handle::reset() {
    auto prev = slot_.exchange(unconnectedState(), std::memory_order_acq_rel);
    return prev->Pool;
}

}  // namespace qv::store
