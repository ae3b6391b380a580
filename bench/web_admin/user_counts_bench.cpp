// Server time of /api/admin/user-counts (administrator check, count cache, account list and the
// JSON reply) over 1,000 accounts holding 1,000,000 messages between them: cold (every request
// loads the counts) and cached (the minute's map). p50/p95 per request as counters (µs).
//
//   build/test/bench/web_admin/admin_bench                       # SQLite
//   QV_TEST_ENGINE=mariadb build/test/bench/web_admin/admin_bench  # MariaDB test server
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "admin/count_cache.hpp"
#include "auth/context.hpp"
#include "config/config.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/handle.hpp"
#include "support/store_db.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"
#include "web/admin/admin_handlers.hpp"

using namespace qv;

namespace {

// Also the modulus in the seeding SQL below, so each generated message address belongs to an
// inserted account.
constexpr int kAccounts = 1000;
// Keep this a multiple of the 100,000 batch: the seeding loop inserts whole batches only, so
// 1,050,000 would end up as 1,100,000 rows.
constexpr int kMessages = 1000000;

struct CountsBenchWorld {
    // Declared first because members are initialised in declaration order and the next two call
    // into it.
    testing::EngineDB store{"countsbench"};
    std::shared_ptr<sql::Pool> pool = store.pool();
    std::shared_ptr<store::Handle> handle = store.handle();
    std::shared_ptr<const tmpl::Set> page;

    CountsBenchWorld() {
        auto tx = pool->begin();
        if (!tx) std::abort();
        for (int i = 0; i < kAccounts; ++i)
            if (!tx->exec("INSERT INTO users (email, display_name) VALUES (?, ?)", address(i), "User " + std::to_string(i)))
                std::abort();
        if (!tx->commit()) std::abort();
        // The messages in batches generated inside the database; uneven per account.
        const bool sqliteStore = pool->dialect() == sql::Dialect::SQLite;
        // Both statements cover from to from + batch - 1 inclusive, 0 to 99,999 and then 100,000
        // to 199,999, so batches neither overlap nor leave a gap. The account number is i squared
        // modulo 1,000: row 32 gives 1,024 and goes to user24. No square ends in 2, 3, 7 or 8, so
        // accounts such as user2 hold no messages.
        const int batch = 100000;
        for (int from = 0; from < kMessages; from += batch) {
            const std::string gen =
                sqliteStore ? "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                  std::to_string(from + batch - 1) + ") "
                                  "INSERT INTO messages (email, subject, from_address) "
                                  "SELECT 'user' || ((i * i) % " + std::to_string(kAccounts) + ") || '@example.org', 'Subject', 'a@b' FROM n"
                            : "INSERT INTO messages (email, subject, from_address) "
                              "SELECT CONCAT('user', (seq * seq) % " + std::to_string(kAccounts) + ", '@example.org'), 'Subject', 'a@b' "
                              "FROM seq_" + std::to_string(from) + "_to_" + std::to_string(from + batch - 1);
            auto r = pool->exec(gen);
            if (!r) {
                fprintf(stderr, "seed: %s\n", r.error().message.c_str());
                std::abort();
            }
        }
        auto loaded = web::AdminHandler::loadEmbeddedPage();
        if (!loaded) std::abort();
        page = *loaded;
    }
    static std::string address(int i) { return "user" + std::to_string(i) + "@example.org"; }
};

// Seeds on the first call and is then shared by both benchmarks; run calls it before its loop,
// which keeps the seeding out of the timings.
CountsBenchWorld& world() {
    static CountsBenchWorld w;
    return w;
}

void report(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    // Takes the sample at the truncated rank of the sorted list. With 20 samples p50 is index 10
    // and p95 is index 19, the slowest one.
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p95_us"] = at(0.95);
}

// The cold run gives every request a new cache, while the cached run hands one cache to all of
// them. Nothing asks that shared cache for counts before the loop, so the first cached request
// meets it new.
void run(benchmark::State& state, bool cold) {
    auto& w = world();
    auto clock = std::make_shared<SystemClock>();
    auto loader = [&w] { return store::GetUserMessageCounts(*w.handle->pool()); };
    auto shared = std::make_shared<admin::MessageCountCache>(loader, clock);
    std::vector<double> us;
    for (auto _ : state) {
        auto counts = cold ? std::make_shared<admin::MessageCountCache>(loader, clock) : shared;
        web::AdminHandler handler(w.handle, counts, w.page);
        http::Request r = http::Request::make("GET", "/api/admin/user-counts");
        auth::setCaller(r, CountsBenchWorld::address(0), CountsBenchWorld::address(0), true);
        // Only the handler call lies between the two clock readings. The benchmark library's own
        // time also includes building the cache, handler and request, so it is wider than the
        // percentiles.
        const auto t0 = std::chrono::steady_clock::now();
        auto reply = handler.UserCounts(r);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (!reply || reply->status != 200) state.SkipWithError("user-counts failed");
    }
    report(state, us);
}

void BM_UserCountsCold(benchmark::State& state) { run(state, true); }
// The count is fixed, so the cold percentiles rest on 20 samples.
BENCHMARK(BM_UserCountsCold)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_UserCountsCached(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_UserCountsCached)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

}  // namespace
