// Broadcast-to-frame latency with 1,000 open event streams on one server over loopback: the time
// from Broadcast() until a reader holding every stream on one epoll thread has the frame.
//   FanOut:   all streams are one account's; each broadcast reaches every stream, and each
//             stream's arrival is one sample.
//   OneOfMany: one stream per account; each broadcast reaches one stream.
// Counters p50_ms / p99_ms / max_ms are over all samples of the run.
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
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "events/event_stream.hpp"
#include "events/hub.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Serves both as the number of open streams and, in FanOut, as the number of arrivals that end an
// iteration.
constexpr int kStreams = 1000;

// Steady time, so a wall clock adjustment cannot distort a latency. The sending and the reading
// thread both use it, so their times can be subtracted.
int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Holds the streams and timestamps every frame that carries a sequence number.
class Readers {
public:
    // Connects the streams one by one with blocking calls, then leaves them to the epoll thread.
    // conns_ has its final size from the start and must not be resized, because that thread uses
    // it without the mutex.
    Readers(uint16_t port, const std::vector<std::string>& accounts) : conns_(accounts.size()) {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < accounts.size(); ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Account: " + accounts[i] + "\r\n\r\n";
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
                throw std::runtime_error("connect failed");
            // Non-blocking from here on: run() reads until recv has nothing left, and on a
            // blocking socket that last recv would stall all the other streams.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            conns_[i].fd = fd;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = static_cast<uint32_t>(i);
            epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
        }
        // Started last, when conns_ is filled and the members declared after thread_ are
        // initialised too.
        thread_ = std::thread([this] { run(); });
    }
    ~Readers() {
        // An idle reader notices the flag within the 50 ms epoll timeout. The join comes before
        // the closes so that the thread never reads a closed descriptor.
        stop_ = true;
        thread_.join();
        for (auto& c : conns_) close(c.fd);
        close(ep_);
    }

    // Call before the broadcast that carries seq: a frame arriving while seq_ holds another number
    // is dropped, and the wait for it would run into the timeout. Samples of earlier broadcasts
    // are kept.
    void expect(int64_t seq, int64_t sentNs) {
        std::lock_guard lk(mu_);
        seq_ = seq;
        sent_ = sentNs;
        got_ = 0;
    }
    int arrived() {
        std::lock_guard lk(mu_);
        return got_;
    }
    std::vector<double> takeSamples() {
        std::lock_guard lk(mu_);
        return std::move(samplesMs_);
    }

private:
    struct Conn {
        int fd = -1;
        std::string buf;
    };

    void run() {
        std::vector<epoll_event> evs(256);
        char tmp[16384];
        while (!stop_) {
            int k = epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 50);
            for (int e = 0; e < k; ++e) {
                Conn& c = conns_[evs[static_cast<size_t>(e)].data.u32];
                ssize_t r;
                while ((r = recv(c.fd, tmp, sizeof tmp, 0)) > 0) c.buf.append(tmp, static_cast<size_t>(r));
                // Taken before the lock, so waiting for mu_ is not measured. Frames drained from
                // the socket together share this one time.
                const int64_t at = nowNs();
                // A blank line ends a frame. The erase sits in the loop header so that a continue
                // below still removes the frame; an incomplete one stays in buf for the next read.
                for (size_t p; (p = c.buf.find("\n\n")) != std::string::npos; c.buf.erase(0, p + 2)) {
                    auto n = c.buf.find("\"n\":");
                    // Either there is no number or it belongs to a later frame in the buffer, so
                    // this frame gives no sample.
                    if (n == std::string::npos || n > p) continue;
                    // Steps over the four characters of the key: for "n":42 the parse starts at
                    // the 4 and stops after the 2.
                    const int64_t seq = std::strtoll(c.buf.c_str() + n + 4, nullptr, 10);
                    std::lock_guard lk(mu_);
                    if (seq != seq_) continue;
                    ++got_;
                    samplesMs_.push_back(static_cast<double>(at - sent_) / 1e6);
                }
            }
        }
    }

    std::vector<Conn> conns_;
    int ep_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;  // guards seq_, sent_, got_, samplesMs_
    int64_t seq_ = -1, sent_ = 0;
    int got_ = 0;
    std::vector<double> samplesMs_;
};

// Members are destroyed in reverse order, so the server goes before the router and hub it was
// built on.
struct Node {
    qv::events::Hub hub;
    qv::http::Router router;
    std::unique_ptr<qv::http::Server> server;
    uint16_t port = 0;

    Node() {
        qv::events::StreamOptions o;
        // The request header alone decides the account, which lets Readers open a stream for
        // whichever account it likes.
        o.account = [](const qv::http::Request& r) { return std::string(r.headers.get("X-Account")); };
        if (!router.handle("/api/events", qv::events::NewEventStreamHandler(hub, o)).ok())
            throw std::runtime_error("route");
        qv::http::ServerOptions so;
        so.ioThreads = 2;
        server = std::make_unique<qv::http::Server>(so, router.handler());
        auto p = server->start();
        if (!p) throw std::runtime_error(p.error().message);
        port = *p;
    }
};

// Tests once before the first sleep, then about every millisecond, and throws after 30 seconds so
// that a lost frame ends the run instead of hanging it.
void waitFor(const std::function<bool()>& done, const char* what) {
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (Clock::now() > end) throw std::runtime_error(std::string("timed out: ") + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void report(benchmark::State& state, std::vector<double> ms) {
    // An empty vector has no back(), and size() - 1 would wrap around.
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    // Takes the sorted sample at index p * size, rounded down: with 2,000 samples p99 is index
    // 1980. The min only matters for p = 1.
    auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))]; };
    state.counters["samples"] = static_cast<double>(ms.size());
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["max_ms"] = ms.back();
}

void run(benchmark::State& state, bool fanOut) {
    Node node;
    std::vector<std::string> accounts;
    for (int i = 0; i < kStreams; ++i) accounts.push_back(fanOut ? "all@x" : "u" + std::to_string(i) + "@x");
    Readers readers(node.port, accounts);
    waitFor([&] {
        return fanOut ? node.hub.subscribers("all@x") == kStreams
                      : node.hub.subscribers(accounts.back()) == 1 && node.hub.subscribers(accounts.front()) == 1;
    }, "streams to open");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // opening frames read

    int64_t seq = 0;
    const int expected = fanOut ? kStreams : 1;
    for (auto _ : state) {
        ++seq;
        // 7919 shares no factor with 1000, so 1,000 successive broadcasts reach each account once,
        // in scattered order: 919, 838, 757 and so on.
        const std::string& to = fanOut ? accounts[0] : accounts[static_cast<size_t>(seq * 7919 % kStreams)];
        const int64_t t0 = nowNs();
        readers.expect(seq, t0);
        node.hub.Broadcast(to, "chat_message", {{"n", seq}, {"body", "hello"}});
        waitFor([&] { return readers.arrived() >= expected; }, "frames to arrive");
        // Includes the 1 ms polling of waitFor, so the reported iteration time is coarser than the
        // percentile counters, which use the reader's own timestamps.
        state.SetIterationTime(static_cast<double>(nowNs() - t0) / 1e9);
    }
    report(state, readers.takeSamples());
}

void FanOut(benchmark::State& state) { run(state, true); }
void OneOfMany(benchmark::State& state) { run(state, false); }

BENCHMARK(FanOut)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(OneOfMany)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
