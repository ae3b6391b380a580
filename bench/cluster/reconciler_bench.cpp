// One pass of the ownership reconciler over 10,000 synchronised accounts, on the node of
// shard 1 of 3 with all three workers live in the registry, once the loops of its accounts run
// (the steady state every 10 seconds): the registry read, the decision for each account, the
// accounts' sync state and passwords, and the comparison with the running loops. Counters:
// p50_ms / p95_ms, the accounts and the loops this node runs.
//
// The loops never reach a mail server: their connect fails and they wait out a back-off of an
// hour, so a pass finds them registered and starts nothing.
//
//   build/bench/bench/cluster/cluster_reconciler_bench                         # SQLite
//   QV_TEST_ENGINE=mariadb build/bench/bench/cluster/cluster_reconciler_bench  # MariaDB test server
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench_timing.hpp"
#include "cluster/ownership.hpp"
#include "cluster/registry.hpp"
#include "config/config.hpp"
#include "mail/live/live.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/cluster/nodes.hpp"
#include "store/mail/sync_state.hpp"
#include "support/store_db.hpp"

using namespace qv;
using namespace std::chrono_literals;

namespace {

constexpr int kAccounts = 10000;
constexpr int64_t kShards = 3;
constexpr int64_t kThisShard = 1;

std::string address(int n) { return "user" + std::to_string(n) + "@example.org"; }

struct World {
    testing::EngineDB store{"reconbench"};
    std::shared_ptr<config::Config> cfg = [] {
        auto c = std::make_shared<config::Config>();
        c->EncryptionKey = std::string(32, 'r');
        return c;
    }();
    config::ClusterConfig cluster{"worker", kThisShard, kShards};
    std::unique_ptr<mail::live::LoopManager> loops;
    size_t owned = 0;

    World() {
        sql::Pool& db = *store.pool();
        auto sealed = cfg->EncryptPassword("secret");
        if (!sealed) std::abort();
        for (int n = 0; n < kAccounts; ++n) {
            if (!store::CreateUser(db, address(n), "User", *sealed, false)) std::abort();
            if (!store::UpsertSyncState(db, address(n), "INBOX", 10, 1)) std::abort();
        }
        // Three live workers; the heartbeats of this run keep them live for its length.
        for (int64_t shard = 0; shard < kShards; ++shard)
            if (!store::UpsertClusterNode(db, {"bench:" + std::to_string(8000 + shard), "worker", shard, kShards,
                                               "bench", "1", SystemClock::instance().now()}))
                std::abort();

        mail::live::LiveEnv env;
        env.store = store.handle();
        env.ops = mail::live::defaultMailOps(store.handle(), nullptr, nullptr);
        env.ops.connect = [](std::string_view, std::string_view, const config::Config&,
                             const mail::imap::Cancel&) -> Result<std::unique_ptr<mail::imap::Session>> {
            return Error("no mail server in this benchmark");
        };
        env.cluster = cluster;
        env.cfg = cfg;
        env.timings.backoffFirst = 1h;
        env.timings.backoffMax = 1h;
        env.timings.safetyPoll = 1h;
        loops = std::make_unique<mail::live::LoopManager>(std::move(env));

        for (int n = 0; n < kAccounts; ++n)
            if (cluster::IsMine(cluster, db, address(n), SystemClock::instance())) ++owned;
        // The first pass starts this node's loops; the passes measured find them running.
        loops->reconcileOwnership(cfg);
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (loops->RunningIdleUsers().size() < owned && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        if (loops->RunningIdleUsers().size() != owned) std::abort();
    }
};

World& world() {
    static World w;
    return w;
}

void BM_ReconcilerPass(benchmark::State& state) {
    World& w = world();
    bench::timed(state, [&] { w.loops->reconcileOwnership(w.cfg); });
    state.counters["accounts"] = kAccounts;
    state.counters["loops"] = static_cast<double>(w.loops->RunningIdleUsers().size());
}
BENCHMARK(BM_ReconcilerPass)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
