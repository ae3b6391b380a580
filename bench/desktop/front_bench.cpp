// The proxy front's cost: a 43 KB page fetched from a token-gated loopback listener directly
// (the loopback upstream alone) and through the front (session cookie, body checks, redirect
// and cookie capture, header copy), with p50/p95 per request; and the throughput of a 25 MB
// answer through the front.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "desktop/front/front.hpp"
#include "desktop/localcore/localcore.hpp"
#include "http/server.hpp"

namespace {

using namespace qv;

// The loop tests the size before each append, so the page ends at most one paragraph past 44,032
// bytes, plus the closing tags. It is built on the first call and then shared, so requests get a
// reference to one string.
const std::string& page() {
    static const std::string p = [] {
        std::string s = "<!DOCTYPE html><html><head><title>Sign in</title></head><body>";
        while (s.size() < 43 * 1024) s += "<p class=\"text-sm text-gray-600\">Sign in with your mail account.</p>\n";
        return s + "</body></html>";
    }();
    return p;
}

const std::string& big() {
    static const std::string b(25ull << 20, 'a');
    return b;
}

// Members are initialised in declaration order and destroyed in reverse, so the stamp given to the
// gate exists before the server and outlives it. The token in the gate must match the one each
// benchmark passes to loopbackUpstream.
struct Upstream {
    desktop::localcore::ActivityStamp stamp{0};
    http::Server server{
        http::ServerOptions{},
        desktop::localcore::gateHandler(
            "bench-token", stamp, SystemClock::instance(), [](http::Request& r, http::ResponseWriter& w) {
                w.header().set("Content-Type",
                               r.path == "/big" ? "application/octet-stream" : "text/html; charset=utf-8");
                // Only "/big" selects the large body; any other path, "/login" included, gets the
                // page.
                w.setStaticBody(r.path == "/big" ? big() : page());
            })};
    int port = 0;
    Upstream() { port = *server.start(); }
    // One listener serves all four benchmarks. Each calls this before its timed loop, so starting
    // the server stays out of the samples.
    static Upstream& get() {
        static Upstream u;
        return u;
    }
};

http::Request pageRequest(const char* path) {
    http::Request r = http::Request::make("GET", path);
    r.headers.set("Accept", "text/html");
    r.headers.set("Cookie", "authToken=abc");
    r.body = nullptr;
    return r;
}

// Sorts the caller's samples in place and reads percentiles by index: 2000 samples give index 1000
// for p50 and 1900 for p95. An empty vector must return early, as size() - 1 would wrap around.
void report(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p95_us"] = us[std::min(us.size() - 1, us.size() * 95 / 100)];
}

void BM_PageDirect(benchmark::State& state) {
    auto up = desktop::front::loopbackUpstream(Upstream::get().port, "bench-token");
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = up(pageRequest("/login"));
        benchmark::DoNotOptimize(r);
        // The clock is read before push_back runs, so growth of the vector never counts in a
        // sample. Building the request does count, here and in BM_PageThroughFront.
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    report(state, us);
}
BENCHMARK(BM_PageDirect)->Iterations(2000)->UseRealTime();

void BM_PageThroughFront(benchmark::State& state) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "qv-front-bench";
    std::filesystem::create_directories(dir);
    auto session = std::make_shared<desktop::DesktopSession>(dir.string());
    // The front and its session are made once and serve every iteration, which keeps their setup
    // out of the figures.
    desktop::front::Front front(desktop::front::loopbackUpstream(Upstream::get().port, "bench-token"), session);
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        http::Request r = pageRequest("/login");
        http::ResponseWriter w;
        front.serve(r, w);
        benchmark::DoNotOptimize(w);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    report(state, us);
}
BENCHMARK(BM_PageThroughFront)->Iterations(2000)->UseRealTime();

void BM_AttachmentDirect(benchmark::State& state) {
    auto up = desktop::front::loopbackUpstream(Upstream::get().port, "bench-token");
    for (auto _ : state) {
        auto r = up(pageRequest("/big"));
        // The length check keeps a failed or truncated answer from passing as a full 25 MB
        // transfer; r is tested first because it may hold no response.
        if (!r || r->body.size() != big().size()) state.SkipWithError("short answer");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(big().size()));
}
BENCHMARK(BM_AttachmentDirect)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AttachmentThroughFront(benchmark::State& state) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "qv-front-bench";
    std::filesystem::create_directories(dir);
    auto session = std::make_shared<desktop::DesktopSession>(dir.string());
    desktop::front::Front front(desktop::front::loopbackUpstream(Upstream::get().port, "bench-token"), session);
    for (auto _ : state) {
        // Built by hand rather than by pageRequest, so it carries neither the Accept header nor
        // the authToken cookie.
        http::Request r = http::Request::make("GET", "/big");
        r.body = nullptr;
        http::ResponseWriter w;
        front.serve(r, w);
        if (w.body().size() != big().size()) state.SkipWithError("short answer");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(big().size()));
}
BENCHMARK(BM_AttachmentThroughFront)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
