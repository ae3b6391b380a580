/*
 * Publishes the store's state as one pointer: readers load it with acquire and installers replace
 * it with release, so a reader sees a completely filled StoreState. Each accessor takes a snapshot
 * of its own, and two calls in a row may fall on either side of a switch. Code that needs pool,
 * dialect and target to match calls current() once and reads them from that.
 */
#include "sql/store.hpp"

#include <atomic>

namespace qv::sql {

namespace {

// Opens nothing: the pool in place before Connect.
class UnconnectedConnector final : public driver::Connector {
public:
    Result<std::unique_ptr<driver::Connection>> open() override {
        return Error("sql: the store is not connected");
    }
    std::string dialect() const override { return {}; }
};

std::shared_ptr<const StoreState> unconnectedState() {
    auto pool = Pool::create(std::make_unique<UnconnectedConnector>(), PoolLimits{});
    pool->close();
    auto st = std::make_shared<StoreState>();
    st->Pool = std::move(pool);
    return st;
}

std::atomic<std::shared_ptr<const StoreState>>& stateSlot() {
    static std::atomic<std::shared_ptr<const StoreState>> slot{unconnectedState()};
    return slot;
}

}  // namespace

std::shared_ptr<const StoreState> current() { return stateSlot().load(std::memory_order_acquire); }

std::shared_ptr<Pool> db() { return current()->Pool; }

std::string Dialect() { return current()->Dialect; }

bool isSQLite() { return current()->Dialect == "sqlite"; }

PoolInfo currentTarget() { return current()->Target; }

void installStore(std::shared_ptr<Pool> pool, PoolInfo target) {
    auto st = std::make_shared<StoreState>();
    // Read before the move on the next line, which leaves `pool` null.
    st->Dialect = pool->dialect();
    st->Pool = std::move(pool);
    st->Target = std::move(target);
    st->connected = true;
    stateSlot().store(std::move(st), std::memory_order_release);
}

void resetStore() { stateSlot().store(unconnectedState(), std::memory_order_release); }

}  // namespace qv::sql
