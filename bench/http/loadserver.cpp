// A server for load tests: /hello (worker pool), /hello-inline (I/O thread) and /events,
// an event stream that gets a comment frame every second, all behind the real outer chain.
// The frames go out as per-stream heartbeats do: spread over the second (a hundredth of
// the streams every 10 ms), or all at once with --burst 1.
// Prints "port <n>" once listening; stops on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "web/middleware/chain.hpp"
#include "util/allocator.hpp"

using namespace qv;

namespace {

struct Hub {
    std::mutex mu;  // guards streams
    std::vector<std::weak_ptr<http::Stream>> streams;

    void add(std::shared_ptr<http::Stream> s) {
        std::lock_guard lk(mu);
        streams.push_back(s);
    }
    // Pushes to every stream whose index is slice modulo slices.
    void tick(size_t slice, size_t slices) {
        std::lock_guard lk(mu);
        for (size_t i = slice; i < streams.size(); i += slices)
            if (auto s = streams[i].lock()) s->push(": tick\n\n");
        if (slice == 0)
            std::erase_if(streams, [](const auto& w) {
                auto s = w.lock();
                return !s || s->end() != http::StreamEnd::Open;
            });
    }
};

}  // namespace

int main(int argc, char** argv) {
    qv::TuneAllocator();
    http::ServerOptions o;
    o.port = 0;
    bool burst = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--port")) o.port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--io")) o.ioThreads = static_cast<unsigned>(std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--workers")) o.workerThreads = static_cast<unsigned>(std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--burst")) burst = std::atoi(argv[i + 1]) != 0;
    }
    Hub hub;
    http::Router router;
    (void)router.handle("/hello", [](http::Request&, http::ResponseWriter& w) { w.write("hello\n"); });
    (void)router.handle("/hello-inline", [](http::Request&, http::ResponseWriter& w) { w.write("hello\n"); },
                        {.maxBodyBytes = 0, .nonBlocking = true});
    (void)router.handle("/events", [&hub](http::Request&, http::ResponseWriter& w) {
        w.header().set("Content-Type", "text/event-stream");
        hub.add(w.startStream(64));
    });
    o.routeOptions = [&router](const http::Request& r) { return router.optionsFor(r); };
    o.errorHeaders = web::serverErrorHeaders(false);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

    http::Server server(o, web::outerChain(false, router.handler()));
    auto port = server.start();
    if (!port) {
        std::fprintf(stderr, "%s\n", port.error().message.c_str());
        return 1;
    }
    std::printf("port %u\n", *port);
    std::fflush(stdout);

    std::jthread ticker([&hub, burst](std::stop_token st) {
        const size_t slices = burst ? 1 : 100;
        for (size_t slice = 0; !st.stop_requested(); slice = (slice + 1) % slices) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 / slices));
            hub.tick(slice, slices);
        }
    });
    int sig = 0;
    sigwait(&set, &sig);
    ticker.request_stop();
    server.stop();
    return 0;
}
