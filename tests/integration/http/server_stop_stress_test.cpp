// Streams opening, writing and leaving while the server stops, round after round: whatever
// the order in which a stop and a completing write meet on a connection, nothing touches a
// connection the stop has already shut, every stream ends and the stop returns.
//
// QV_STRESS_ROUNDS sets the number of rounds (default 150); run under the sanitizer build
// with many rounds to look for the rare orders.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "http/server.hpp"
#include "test_client.hpp"

namespace qv::http::server_stop_stress_test {
namespace {

using qv::testing::TestClient;

int roundsToRun() {
    const char* v = std::getenv("QV_STRESS_ROUNDS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 150;
}

// One server and the streams its handlers opened.
class StopRound {
public:
    explicit StopRound(unsigned seed) : rng_(seed) {}

    void start() {
        auto ok = [](Status st) { ASSERT_TRUE(st.ok()) << st.error().message; };
        // The same stream on a worker thread and inline on the I/O thread: the two ways a
        // reply reaches the connection.
        ok(router_.handle("/events", [this](Request& r, ResponseWriter& w) { open(r, w); }));
        ok(router_.handle("/inline-events", [this](Request& r, ResponseWriter& w) { open(r, w); },
                          {.nonBlocking = true}));
        ServerOptions o;
        o.ioThreads = 2;
        o.workerThreads = 2;
        o.routeOptions = [this](const Request& r) { return router_.optionsFor(r); };
        server_ = std::make_unique<Server>(o, router_.handler());
        auto port = server_->start();
        ASSERT_TRUE(port.ok()) << port.error().message;
        port_ = *port;
    }

    void run() {
        constexpr int kClients = 3, kStreamsEach = 8;
        // Stop once a random number of handlers has run: sometimes before any stream is
        // open, mostly while heads and frames are still being written.
        const int stopAfter = std::uniform_int_distribution<int>(0, kClients * kStreamsEach)(rng_);
        std::atomic<bool> stopped{false};

        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([this, c, &stopped] {
                std::vector<std::unique_ptr<TestClient>> open;
                for (int i = 0; i < kStreamsEach && !stopped; ++i) {
                    auto client = std::make_unique<TestClient>(port_, 2000);
                    const char* target = (c + i) % 2 ? "/events" : "/inline-events";
                    if (!client->connected() || !client->request("GET", target)) continue;
                    // Every third client leaves without waiting for the head.
                    if ((c + i) % 3 == 0) continue;
                    client->readHead();
                    open.push_back(std::move(client));
                }
                for (auto& client : open) client->waitClosed(2000);
            });
        }
        // Frames keep arriving on every open stream until the stop is over.
        std::thread producer([this, &stopped] {
            while (!stopped) {
                for (auto& s : snapshot()) s->push("data: x\n\n");
                std::this_thread::yield();
            }
        });

        for (int i = 0; i < 4000 && handled_.load() < stopAfter; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(250));
        server_->stop();
        stopped = true;
        producer.join();
        for (auto& t : clients) t.join();

        EXPECT_EQ(server_->openConnections(), 0u);
        EXPECT_EQ(server_->openStreams(), 0u);
        for (auto& s : snapshot()) EXPECT_NE(s->end(), StreamEnd::Open);
    }

private:
    void open(Request& r, ResponseWriter& w) {
        w.header().set("Content-Type", "text/event-stream");
        auto s = w.startStream(8);
        s->push("retry: 3000\n\n");
        // Some streams are closed by their producer at once: their end races the stop too.
        if (r.path == "/events" && handled_.load() % 4 == 3) s->close();
        {
            std::lock_guard lk(mu_);
            streams_.push_back(s);
        }
        ++handled_;
    }

    std::vector<std::shared_ptr<Stream>> snapshot() {
        std::lock_guard lk(mu_);
        return streams_;
    }

    std::mt19937 rng_;
    Router router_;
    std::unique_ptr<Server> server_;
    uint16_t port_ = 0;
    std::atomic<int> handled_{0};
    std::mutex mu_;  // guards streams_
    std::vector<std::shared_ptr<Stream>> streams_;
};

TEST(ServerStopStress, StreamsOpeningAndLeavingWhileTheServerStops) {
    const int rounds = roundsToRun();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        StopRound r(static_cast<unsigned>(round));
        r.start();
        if (::testing::Test::HasFatalFailure()) return;
        r.run();
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
}  // namespace qv::http::server_stop_stress_test
