// What the guards add to each request on SQLite: a session guard admitting a signed-in user
// (token check, revocation row, password epoch, account), the same on a route that looks for a
// delegation, the API-key guard (hash lookup and last-use stamp), and the token check alone.
// Each reports its p50/p95/p99 per request as counters (microseconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "auth/api_keys.hpp"
#include "auth/guards.hpp"
#include "util/time.hpp"
#include "auth/sessions.hpp"
#include "http/request.hpp"
#include "sql/pool.hpp"
#include "sql/tx.hpp"
#include "store/accounts.hpp"
#include "store/delegations.hpp"
#include "store/handle.hpp"
#include "support/store_db.hpp"

using namespace qv;

namespace {

// The seed holds 2,000 accounts with five sessions each, so 10,000 session rows stand behind the
// one token being checked. The signed-in user777 and the delegator user5 are taken from this
// range, so the count must stay above 777.
constexpr int kAccounts = 2000;
constexpr int kSessionsPerAccount = 5;

struct GuardBenchWorld {
    testing::StoreDB db;
    std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
    std::string token, apiKey;

    GuardBenchWorld() {
        // The secret has to be set before the token is made below: GenerateWebToken and
        // VerifyToken both take this config, and the guards later share the same object.
        cfg->JWTSecret = "bench-secret-0123456789abcdef0123456789";
        cfg->EncryptionKey = std::string(32, 'b');
        auto& pool = *db.pool();
        (void)sql::withTx(pool, [&](sql::Tx& tx) -> Status {
            for (int i = 0; i < kAccounts; ++i) {
                const std::string email = "user" + std::to_string(i) + "@example.org";
                if (auto r = tx.exec("INSERT INTO users (email, display_name, encrypted_password) VALUES (?, ?, 'x')",
                                     email, email);
                    !r)
                    return r.error();
                for (int s = 0; s < kSessionsPerAccount; ++s)
                    if (auto r = tx.exec("INSERT INTO auth_sessions (jti, email, class) VALUES (?, ?, 'web')",
                                         std::to_string(i) + "-" + std::to_string(s), email);
                        !r)
                        return r.error();
            }
            return Status::Ok();
        });
        const std::string me = "user777@example.org";
        token = *auth::GenerateWebToken(me, 0, *cfg);
        (void)auth::RecordSession(pool, auth::VerifyToken(token, *cfg)->ID, me, "web");
        apiKey = auth::CreateAPIKey(pool, me, "bench")->key;
        (void)pool.exec("INSERT INTO delegations (delegator_email, delegate_email, permissions) VALUES (?, ?, ?)",
                        "user5@example.org", me, R"(["read","edit"])");
    }
};

GuardBenchWorld& world() {
    // Built on the first call and then shared by every benchmark here. Callers fetch it before
    // their timed loop, so seeding stays out of the figures.
    static GuardBenchWorld w;
    return w;
}

void reportPercentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    // The index is q times the count, rounded down and capped at the last sample: with 10 samples
    // p50 reads index 5, while p95 (9.5) and p99 (9.9) both read index 9.
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p95_us"] = at(0.95);
    state.counters["p99_us"] = at(0.99);
}

template <class Fn>
void timed(benchmark::State& state, Fn&& fn) {
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        // The clock is read before push_back runs, so a vector that outgrows its 65,536 reserved
        // places adds nothing to this sample, only to the benchmark's mean.
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    reportPercentiles(state, us);
}

void runGuard(benchmark::State& state, auth::DelegatedUse use, const char* target, bool lookUpDelegations = false) {
    auto& w = world();
    auth::GuardEnv env;
    env.store = w.db.handle();
    env.cfg = w.cfg;
    env.clock = std::make_shared<SystemClock>();
    // Without this callback env.delegations stays unset. The lambda holds its own copy of the
    // store handle.
    if (lookUpDelegations) {
        env.delegations = [store = w.db.handle()](const std::string& delegator, const std::string& delegate) {
            return store::HasDelegation(*store->pool(), delegator, delegate);
        };
    }
    auto guard = auth::Auth(env, [](http::Request&, http::ResponseWriter& rw) { rw.writeHeader(204); }, use);
    // Building the request and the response writer is part of each sample, on top of the guard
    // itself.
    timed(state, [&] {
        http::Request r = http::Request::make("GET", target);
        // The token is the second cookie, so the guard has to look past another one to find it.
        r.headers.set("Cookie", "theme=dark; authToken=" + w.token);
        http::ResponseWriter rw;
        guard(r, rw);
        // The inner handler does nothing but write 204, so another status means the request never
        // reached it and the timing would describe a refusal.
        if (rw.status() != 204) state.SkipWithError("guard refused");
        benchmark::DoNotOptimize(rw);
    });
}

void BM_SessionGuard(benchmark::State& state) { runGuard(state, auth::DelegatedUse::None, "/api/labels"); }
BENCHMARK(BM_SessionGuard)->MinTime(2.0);

void BM_SessionGuardDelegationLookup(benchmark::State& state) {
    // The query names user5 (%40 is an @) while the cookie belongs to user777. No delegation
    // callback is installed in this run.
    runGuard(state, auth::DelegatedUse::Read, "/api/labels?email=user5%40example.org");
}
BENCHMARK(BM_SessionGuardDelegationLookup)->MinTime(2.0);

// A delegate acting for user5, who granted read: the guard reads the delegation row on top.
void BM_SessionGuardDelegated(benchmark::State& state) {
    // The path names user5, whose seeded delegation grants user777 read and edit; without that row
    // the run would end in an error.
    runGuard(state, auth::DelegatedUse::Read, "/mailbox/user5@example.org/inbox", true);
}
BENCHMARK(BM_SessionGuardDelegated)->MinTime(2.0);

void BM_APIKeyGuard(benchmark::State& state) {
    auto& w = world();
    // This guard takes the store handle alone, with no GuardEnv, and finds the caller by the
    // bearer key created for user777.
    auto guard = auth::APIKeyAuth(w.db.handle(), [](http::Request&, http::ResponseWriter& rw) { rw.writeHeader(204); });
    timed(state, [&] {
        http::Request r = http::Request::make("POST", "/api/chat/bot/send");
        r.headers.set("Authorization", "Bearer " + w.apiKey);
        http::ResponseWriter rw;
        guard(r, rw);
        if (rw.status() != 204) state.SkipWithError("guard refused");
    });
}
BENCHMARK(BM_APIKeyGuard)->MinTime(2.0);

void BM_VerifyToken(benchmark::State& state) {
    auto& w = world();
    timed(state, [&] { benchmark::DoNotOptimize(auth::VerifyToken(w.token, *w.cfg)); });
}
BENCHMARK(BM_VerifyToken);

}  // namespace
