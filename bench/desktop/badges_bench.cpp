// One unread-badge refresh of a suite window: GET /api/counts from a loopback instance, decoded
// and handed to the tracker, p50/p95 per refresh (target: p95 within 5 ms).
#include <benchmark/benchmark.h>

#include "bench_timing.hpp"
#include "desktop/badges/engine.hpp"
#include "http/server.hpp"

namespace {

using namespace qv;

struct Instance {
    http::Server server{http::ServerOptions{}, [](http::Request&, http::ResponseWriter& w) {
                            w.header().set("Content-Type", "application/json");
                            w.header().set("Cache-Control", "no-store");
                            w.writeHeader(200);
                            w.write(R"({"mail_unread":12,"chat_unread":3,"cal_today":2})");
                        }};
    std::string base;
    Instance() { base = "http://127.0.0.1:" + std::to_string(*server.start()); }
    static Instance& get() {
        static Instance i;
        return i;
    }
};

void BM_BadgeRefresh(benchmark::State& state) {
    desktop::badges::Engine engine("mail");
    engine.BaseURL = Instance::get().base;
    engine.Token = [] { return std::string("bench-token"); };
    engine.Tracker = std::make_shared<desktop::badges::Tracker>();
    int64_t flip = 0;
    // Each refresh finds a count that differs from the last, as after new mail.
    bench::timedLoop(state, [&] { engine.Tracker->Set(++flip % 2 ? 0 : 99); }, [&] { engine.Refresh(); });
    if (engine.Tracker->snapshot().first != 12) state.SkipWithError("the count was not taken");
}
BENCHMARK(BM_BadgeRefresh)->Iterations(2000)->UseRealTime();

}  // namespace
