// Route matching cost on a table the size of the real one.
#include <benchmark/benchmark.h>

#include "http/router.hpp"

namespace {

// Built on the first call and then shared by both benchmarks, so they match against the same 186
// routes.
qv::http::Router& table() {
    static qv::http::Router r = [] {
        qv::http::Router t;
        auto h = [](qv::http::Request&, qv::http::ResponseWriter&) {};
        // The family follows from the number: op91 is in family7, as 91 % 12 = 7. The path in
        // BM_RouteExact depends on this.
        for (int i = 0; i < 180; ++i) (void)t.handle("/api/family" + std::to_string(i % 12) + "/op" + std::to_string(i), h);
        for (const char* p : {"/", "/mailbox/", "/static/", "/calendar/", "/api/attachments/", "/cellweave/"})
            (void)t.handle(p, h);
        return t;
    }();
    return r;
}

void BM_RouteExact(benchmark::State& st) {
    auto req = qv::http::Request::make("GET", "/api/family7/op91?x=1");
    for (auto _ : st) benchmark::DoNotOptimize(table().optionsFor(req));
}
BENCHMARK(BM_RouteExact);

void BM_RouteSubtreeDeep(benchmark::State& st) {
    // No route has this full path; the registered prefix /mailbox/ covers it.
    auto req = qv::http::Request::make("GET", "/mailbox/someone@example.com/inbox/123456");
    for (auto _ : st) benchmark::DoNotOptimize(table().optionsFor(req));
}
BENCHMARK(BM_RouteSubtreeDeep);

}  // namespace
