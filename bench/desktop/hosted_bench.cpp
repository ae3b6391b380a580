// The suite window's proxy figures: a 100 KB page through the hosted proxy (rewrite included)
// from a loopback instance, p50/p95 per request; RewriteHTML alone on an inbox-sized page; the
// event-stream parser over a 100 MB stream.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench_timing.hpp"
#include "desktop/hosted/handler.hpp"
#include "desktop/hosted/rewrite.hpp"
#include "desktop/hosted/sse_client.hpp"
#include "http/server.hpp"

namespace {

using namespace qv;

// A page shaped like the inbox: the layout's head with its flag, the switcher, then rows.
std::string inboxLike(size_t bytes) {
    std::string s =
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Inbox</title>"
        "<script>var QV_DESKTOP = false;</script></head><body><nav id=\"nav-switcher-menu\" class=\"hidden\">";
    for (const char* app : {"contacts", "calendar", "notes", "chat"})
        s += std::string("<a href=\"/") + app + "\" class=\"flex px-3 py-2\" onclick=\"toggleNavSwitcher()\">" + app +
             "</a>";
    s += "<a href=\"/mailbox/ann%40example.test/inbox\" class=\"flex\" onclick=\"toggleNavSwitcher()\">Mail</a></nav>";
    s += "<!-- qv-passkey-start --><button>Passkey</button><!-- qv-passkey-end --><ul>";
    int i = 0;
    // Size is checked before each row, so the result passes the requested bytes by less than one
    // row plus the closing tags. A target smaller than the head and switcher gives a complete page
    // with no rows.
    while (s.size() < bytes) {
        ++i;
        // Each row mixes root-relative href and hx-get paths with an absolute link, and its number
        // makes the paths differ from row to row.
        s +=
            "<li class=\"flex items-center gap-3 px-4 py-2 border-b dark:border-gray-700\"><a href=\"/mailbox/ann%40example.test/inbox/" +
            std::to_string(i) + "\" hx-get=\"/mailbox/ann%40example.test/inbox/" + std::to_string(i) +
            "\"><span class=\"font-semibold\">Ada Lovelace</span> <span>Quarterly numbers and the plan for the next "
            "release</span> <a href=\"https://example.org/x\" target=\"_blank\">link</a></a></li>\n";
    }
    return s + "</ul></body></html>";
}

const std::string& page100k() {
    static const std::string p = inboxLike(100 * 1024);
    return p;
}

struct Instance {
    http::Server server{http::ServerOptions{}, [](http::Request&, http::ResponseWriter& w) {
                            w.header().set("Content-Type", "text/html; charset=utf-8");
                            w.setStaticBody(page100k());
                        }};
    std::string base;
    // The base address can only be formed once start() has returned the port. The handler ignores
    // the request, so any path gets the same page.
    Instance() { base = "http://127.0.0.1:" + std::to_string(*server.start()); }
    static Instance& get() {
        static Instance i;
        return i;
    }
};

void BM_PageThroughHostedProxy(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "qv-hosted-bench";
    std::filesystem::create_directories(dir);
    desktop::hosted::Handler::Options o;
    // Save and the handler share this env, whose single entry points the suite directory at the
    // temporary one. The session saved there names the same base address that the handler is
    // created with.
    o.env = config::mapEnv({{"QV_SUITE_DIR", dir.string()}});
    (void)desktop::suite::Save(desktop::suite::Session{"bench-token", "ann@example.test", Instance::get().base}, o.env);
    auto h = desktop::hosted::Handler::NewHandlerWithCoreToken(Instance::get().base, "mail", "", o);
    if (!h) return state.SkipWithError("handler");
    bench::timed(state, [&] {
        http::Request r = http::Request::make("GET", "/mailbox/ann%40example.test/inbox");
        // These two headers are what a browser sends when it navigates to a page, as opposed to a
        // script's fetch.
        r.headers.set("Accept", "text/html");
        r.headers.set("Sec-Fetch-Dest", "document");
        r.body = nullptr;
        http::ResponseWriter w;
        (*h)->ServeHTTP(r, w);
        benchmark::DoNotOptimize(w);
    });
}
BENCHMARK(BM_PageThroughHostedProxy)->Iterations(2000)->UseRealTime();

void BM_RewriteInboxPage(benchmark::State& state) {
    // Built before the loop, so only the rewrite is timed. The byte count below uses the real page
    // size, which is a little above the argument.
    const std::string page = inboxLike(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto out = desktop::hosted::RewriteHTML(page, "<script>/*X-QV-Body-Mirror*/</script>");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}
// Two sizes about ten times apart show whether throughput holds as the page grows.
BENCHMARK(BM_RewriteInboxPage)->Arg(100 * 1024)->Arg(1024 * 1024);

void BM_SSEParser100MB(benchmark::State& state) {
    std::string chunk;
    // Whole blocks are appended, so a chunk always ends on a blank line and no event spans two
    // feeds. A block is 143 bytes, so 459 of them make a chunk of 65,637 bytes.
    while (chunk.size() < 64 * 1024)
        chunk +=
            "event: new_message\ndata: {\"data\":{\"id\":12345,\"subject\":\"Quarterly numbers\",\"from\":"
            "\"ada@example.org\"},\"email\":\"ann@example.test\"}\n\n: heartbeat\n\n";
    const size_t total = 100u << 20;
    size_t events = 0;
    for (auto _ : state) {
        // A new parser per iteration starts without leftover state, while events keeps counting
        // across iterations.
        desktop::hosted::SSEParser parser([&](const std::string&, const std::string&) { ++events; });
        // Feeding stops at the first chunk boundary at or past the total: 1,598 feeds of 65,637
        // bytes, or 733,482 events per iteration.
        for (size_t fed = 0; fed < total; fed += chunk.size()) parser.feed(chunk);
    }
    // Using the count keeps the compiler from dropping the callback's work.
    benchmark::DoNotOptimize(events);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_SSEParser100MB)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
