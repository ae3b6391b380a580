// The sheets' co-editing relay on SQLite, served over loopback by the HTTP server with the relay
// routes of FilesHandler and a SheetHub:
//   PostToPeer/2 and /20: editors of one sheet each hold a relay stream; one of them posts one
//             command per iteration; each other editor's arrival of it is one sample (p50_ms,
//             p99_ms, max_ms), measured from the start of the POST.
//   Append50: the post handler called directly with 50 commands a post (decode, access check,
//             one transaction, publish); items_per_second counts commands.
//   Streams200: 200 relay streams on one file; threads_before / threads_after count this
//             process's threads around opening them (no thread per stream).
//
//   build/test/bench/web_files/sheet_relay_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/wiring_files.hpp"
#include "auth/context.hpp"
#include "events/sheet_hub.hpp"
#include "http/body.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/stream.hpp"
#include "sql/pool.hpp"
#include "store/files/file_shares.hpp"
#include "store/files/sheet_ops.hpp"
#include "store/files/user_files.hpp"
#include "store/handle.hpp"
#include "support/store_db.hpp"
#include "web/files/files_handlers.hpp"
#include "web/reply.hpp"

using namespace qv;

namespace {

using SteadyClock = std::chrono::steady_clock;
// editor(0) owns the sheet and editors 1 to 199 get a share. Streams200 opens streams for editors
// 0 to 199, so this can't go below 200.
constexpr int kMaxEditors = 200;

// Monotonic, so the reader thread and the benchmark thread can subtract each other's readings; the
// value means nothing as a date.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}
std::string editor(int i) { return "e" + std::to_string(i) + "@example.org"; }

// Linux lists one entry per live thread of the process under this path.
size_t threadCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Polls once a millisecond, so a caller may notice the condition about that much late; arrival
// samples are stamped in the reader thread and don't carry this delay. A condition that already
// holds returns at once.
void waitFor(const std::function<bool()>& done, const char* what) {
    const auto end = SteadyClock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (SteadyClock::now() > end) throw std::runtime_error(std::string("timed out: ") + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The socket is blocking, and the caller owns the returned descriptor.
int connectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    return fd;
}

// One sheet shared with every editor, a hub, and the two relay routes on a loopback server; the
// caller is named by the X-Account header (the benchmark stands in for the session guard).
struct World {
    // Members are destroyed in reverse order, so the server goes before the router, handler, hub
    // and database that its requests use.
    testing::StoreDB db;
    std::shared_ptr<events::SheetHub> hub = std::make_shared<events::SheetHub>();
    std::shared_ptr<web::FilesHandler> handler;
    http::Router router;
    std::unique_ptr<http::Server> server;
    uint16_t port = 0;
    int64_t sheet = 0;

    World() {
        auto& pool = *db.pool();
        for (int i = 0; i < kMaxEditors; ++i)
            (void)pool.exec("INSERT INTO users (email, display_name) VALUES (?, ?)", editor(i), "Editor");
        auto id = store::CreateUserFileDoc(pool, editor(0), "Budget", "sheet", "a,b\n", 0);
        if (!id) throw std::runtime_error(id.error().message);
        sheet = *id;
        std::vector<store::FileShare> shares;
        // Starts at 1 because editor(0) is the owner.
        for (int i = 1; i < kMaxEditors; ++i) shares.push_back({0, editor(i), true, {}});
        if (Status st = store::SetFileShares(pool, sheet, editor(0), shares); !st)
            throw std::runtime_error(st.error().message);

        web::FilesDeps deps;
        deps.store = db.handle();
        deps.relay = app::sheetRelay(hub);
        handler = std::make_shared<web::FilesHandler>(std::move(deps));
        auto as = [](http::Handler next) {
            return [next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
                const std::string who(r.headers.get("X-Account"));
                auth::setCaller(r, who, who, false);
                next(r, w);
            };
        };
        const http::Handler post =
            web::adaptReplyHandler([h = handler](http::Request& r) { return h->SheetRelayPost(r); });
        const http::Handler stream = [h = handler](http::Request& r, http::ResponseWriter& w) {
            h->SheetRelayStream(r, w);
        };
        if (!router.handle("/api/files/relay", as(post)).ok() ||
            !router.handle("/api/files/relay/stream", as(stream)).ok())
            throw std::runtime_error("routes");
        http::ServerOptions so;
        so.ioThreads = 2;
        server = std::make_unique<http::Server>(so, router.handler());
        auto p = server->start();
        if (!p) throw std::runtime_error(p.error().message);
        port = *p;
    }
};

World& world() {
    // Built on the first call and shared by the benchmarks of the process, so the hub may still
    // count streams of an earlier one when the next begins.
    static World w;
    return w;
}

// Relay streams read on one epoll thread; records when each sees the frame naming the command
// it waits for.
class Streams {
public:
    // Opens streams for editors `from` to `from + count - 1`, which must stay below kMaxEditors to
    // have accounts. The server may not have registered them when this returns, so callers wait on
    // openStreams().
    Streams(const World& w, int from, int count) {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        for (int i = from; i < from + count; ++i) {
            int fd = connectTo(w.port);
            const std::string req = "GET /api/files/relay/stream?id=" + std::to_string(w.sheet) +
                                    "&after=999999999 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Account: " + editor(i) +
                                    "\r\n\r\n";
            if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
                throw std::runtime_error("send");
            // Switched after the request is sent: the send may block until the whole request is
            // taken, while run() must be able to read until nothing is left.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            // The position in fds_ rather than the descriptor, as run() also needs it to find the
            // stream's buffer in bufs_.
            ev.data.u32 = static_cast<uint32_t>(fds_.size());
            epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
            fds_.push_back(fd);
            bufs_.emplace_back();
        }
        // Started last: run() reads fds_ without the lock, which works because the vector no
        // longer changes once the thread exists.
        thread_ = std::thread([this] { run(); });
    }
    // The reader is joined before the descriptors it uses are closed; when idle it sees stop_
    // within about 20 ms, the epoll timeout.
    ~Streams() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) close(fd);
        close(ep_);
    }
    // Must come before the POST: a frame that arrived while the old marker was set would be lost
    // when the buffers are cleared.
    void expect(const std::string& marker, int64_t sentNs) {
        std::lock_guard lk(mu_);
        marker_ = marker;
        sent_ = sentNs;
        got_ = 0;
        for (auto& b : bufs_) b.clear();
    }
    int arrived() {
        std::lock_guard lk(mu_);
        return got_;
    }
    // A copy covering the whole run: expect() resets the arrival count but keeps the samples.
    std::vector<double> samples() {
        std::lock_guard lk(mu_);
        return samplesMs_;
    }
    size_t size() const { return fds_.size(); }

private:
    void run() {
        epoll_event evs[64];
        char buf[16384];
        while (!stop_) {
            const int n = epoll_wait(ep_, evs, 64, 20);
            for (int k = 0; k < n; ++k) {
                const uint32_t i = evs[k].data.u32;
                for (;;) {
                    const ssize_t got = recv(fds_[i], buf, sizeof buf, 0);
                    if (got <= 0) break;
                    std::lock_guard lk(mu_);
                    // Collected across reads, since a frame, and the marker in it, can be split
                    // over two of them.
                    bufs_[i].append(buf, static_cast<size_t>(got));
                    if (!marker_.empty() && bufs_[i].find(marker_) != std::string::npos) {
                        // Nanoseconds to milliseconds: sent at 5,000,000 and seen at 7,500,000
                        // gives 2.5.
                        samplesMs_.push_back(static_cast<double>(nowNs() - sent_) / 1e6);
                        ++got_;
                        // Dropped so that the next read doesn't find and count the same frame
                        // again.
                        bufs_[i].clear();
                    } else if (bufs_[i].size() > (1 << 20)) {
                        // Bounds the buffer of a stream that finds no match, as in Streams200,
                        // where no marker is set.
                        bufs_[i].clear();
                    }
                }
            }
        }
    }

    int ep_ = -1;
    std::vector<int> fds_;
    std::vector<std::string> bufs_;
    std::thread thread_;
    // Atomic because the destructor sets it and run() reads it without mu_.
    std::atomic<bool> stop_{false};
    std::mutex mu_;  // guards what follows and bufs_
    std::string marker_;
    int64_t sent_ = 0;
    int got_ = 0;
    std::vector<double> samplesMs_;
};

// One POST of one command on a connection of its own; the answer is read to its end.
void postOne(const World& w, const std::string& who, const std::string& name) {
    // The unique name travels as the command's id, which is the text the peers' marker looks for.
    const std::string body = "{\"id\":" + std::to_string(w.sheet) + ",\"commands\":[{\"seq\":0,\"id\":\"" + name +
                             "\",\"params\":{\"sheet\":1,\"row\":1,\"col\":1,\"values\":[[\"x\"]]}}]}";
    // "Connection: close" has the server end the connection after its answer, which is what ends
    // the recv loop below.
    const std::string req =
        "POST /api/files/relay HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Account: " + who +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    int fd = connectTo(w.port);
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        throw std::runtime_error("send");
    char buf[4096];
    std::string answer;
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    close(fd);
    // Throwing here stops the run at once instead of leaving waitFor to use up its 30 seconds.
    if (answer.find("\"success\":true") == std::string::npos) throw std::runtime_error("post refused: " + answer);
}

// Sorts its own copy. The return on no samples also keeps ms.size() - 1 from wrapping around.
void report(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) {
        // The index is p times the size, rounded down and held to the last: 300 samples give
        // ms[150] for p50 and ms[297] for p99.
        return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))];
    };
    state.counters["samples"] = static_cast<double>(ms.size());
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["max_ms"] = ms.back();
}

// With 2 editors there is one peer, with 20 there are 19. An iteration lasts until the last peer
// has the command, while the samples time the arrivals one by one.
void PostToPeer(benchmark::State& state) {
    auto& w = world();
    const int editors = static_cast<int>(state.range(0));
    waitFor([&] { return w.hub->openStreams() == 0; }, "earlier streams to end");
    Streams peers(w, 1, editors - 1);  // the poster's own stream is not a peer
    waitFor([&] { return w.hub->openStreams() == peers.size(); }, "streams to open");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // hello and presence read
    // Static, so names go on counting from the run with 2 editors to the run with 20 and a marker
    // is not reused.
    static int64_t n = 0;
    for (auto _ : state) {
        const std::string name = "bench.c" + std::to_string(++n);
        const int64_t t0 = nowNs();
        // The closing quote is part of the marker: without it bench.c1 would also match bench.c10.
        peers.expect("\"id\":\"" + name + "\"", t0);
        postOne(w, editor(0), name);
        waitFor([&] { return peers.arrived() >= editors - 1; }, "peers to receive");
        // Covers connecting, reading the answer and the polling delay of waitFor, so it is coarser
        // than the percentile counters.
        state.SetIterationTime(static_cast<double>(nowNs() - t0) / 1e9);
    }
    report(state, peers.samples());
    state.counters["editors"] = editors;
}

// The request is built inside the timed loop, so its cost is part of the result; the JSON text is
// made once, outside it.
void Append50(benchmark::State& state) {
    auto& w = world();
    nlohmann::json commands = nlohmann::json::array();
    for (int i = 0; i < 50; ++i)
        commands.push_back({{"seq", 0},
                            {"id", "cells.set"},
                            {"params", {{"sheet", 1}, {"row", 1 + i}, {"col", 2}, {"values", {{"v"}}}}}});
    const std::string text = nlohmann::json{{"id", w.sheet}, {"commands", commands}}.dump();
    const http::Handler post = web::adaptReplyHandler([&w](http::Request& q) { return w.handler->SheetRelayPost(q); });
    for (auto _ : state) {
        http::Request r = http::Request::make("POST", "/api/files/relay");
        auto body = std::make_shared<http::Body>(1 << 20, 4u << 20);
        (void)body->append(text);
        r.body = body;
        r.headers.set("Content-Type", "application/json");
        // A caller who reaches the sheet through a share, not as its owner.
        auth::setCaller(r, editor(1), editor(1), false);
        http::ResponseWriter out;
        post(r, out);
        if (out.status() != 200) state.SkipWithError("post refused");
    }
    // The factor must match the number of commands built above.
    state.SetItemsProcessed(state.iterations() * 50);
}

void Streams200(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        waitFor([&] { return w.hub->openStreams() == 0; }, "earlier streams to end");
        // world() has already started the server, so its threads are in this count and don't show
        // up as added by the streams.
        const size_t before = threadCount();
        Streams many(w, 0, 200);
        waitFor([&] { return w.hub->openStreams() == 200; }, "200 streams to open");
        // Gives threads that start late time to appear in the second count.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The benchmark's own reader thread is the one thread the streams add here.
        state.counters["threads_before"] = static_cast<double>(before);
        state.counters["threads_after"] = static_cast<double>(threadCount() - 1);
        state.counters["streams"] = static_cast<double>(w.hub->openStreams());
    }
}

}  // namespace

// The fixed 300 iterations yield 300 samples with one peer and 5,700 with 19. Manual time makes
// the library use the value given to SetIterationTime.
BENCHMARK(PostToPeer)->Arg(2)->Arg(20)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(Append50)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// One iteration is enough, as the result is in the counters and not in the time.
BENCHMARK(Streams200)->Iterations(1)->Unit(benchmark::kMillisecond);
