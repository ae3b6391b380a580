// Phone-push fan-out through both senders against one loopback HTTP/2 server playing the Apple
// and Google services:
// - ChatFanOut: one chat message to 50 recipients with two iOS and two Android devices each
//   (200 pushes); reports the time until the last push arrived, the connections the services
//   saw after warming and in all, the most open at once, and the process's thread growth.
// - SustainedRate: 1,000 iOS pushes a second for QV_BENCH_PUSH_SECONDS (60) seconds; reports
//   how many provider tokens were minted (distinct bearer tokens seen).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "net/client.hpp"
#include "push/apns.hpp"
#include "push/fcm.hpp"
#include "support/h2_server.hpp"
#include "support/test_keys.hpp"
#include "util/task_group.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qv;

int threads() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return 0;
}

class Devices final : public push::DeviceStore {
public:
    explicit Devices(std::string prefix) : prefix_(std::move(prefix)) {}
    Result<std::vector<std::string>> PushTokensFor(std::string_view email) override {
        return std::vector<std::string>{prefix_ + std::string(email) + "-1", prefix_ + std::string(email) + "-2"};
    }
    Status DeletePushToken(std::string_view) override { return Status::Ok(); }
    std::string ChatScopeFor(std::string_view) override { return ""; }
    std::string AccountChatScope(std::string_view) override { return "all"; }

private:
    std::string prefix_;
};

struct Rig {
    Rig()
        : server([](const testing::H2Request& r) {
              if (r.path == "/token") return testing::H2Reply{200, R"({"access_token":"ya29.bench"})"};
              return testing::H2Reply{200, "{}"};
          }),
          group(std::make_shared<util::TaskGroup>(util::TaskGroupOptions{8, 4096, "bench"})) {
        net::ClientOptions o;
        o.extraCAFile = server.caFile();
        o.callbacks = group;
        client = std::make_shared<net::Client>(std::move(o));
        const std::string root = "https://127.0.0.1:" + std::to_string(server.port());
        push::SenderDeps deps{client, std::shared_ptr<const Clock>(&SystemClock::instance(), [](const Clock*) {})};
        auto ios = push::apns::NewSender({dir.write("k.p8", testing::ecPKCS8PEM()), "K", "T", "topic", "", root}, deps);
        nlohmann::json sa{{"project_id", "p"}, {"client_email", "a@p"}, {"private_key", testing::rsaPKCS1PEM()}};
        auto android = push::fcm::NewSender(dir.write("sa.json", sa.dump()), {root + "/token", root, push::fcm::kScope}, deps);
        apns = *ios;
        fcm = *android;
        apns->SetDeviceStore(std::make_shared<Devices>("ios-"));
        fcm->SetDeviceStore(std::make_shared<Devices>("and-"));
    }
    ~Rig() {
        apns.reset();
        fcm.reset();
        client.reset();
        group->join();
    }
    testing::TempDir dir;
    testing::H2TestServer server;
    std::shared_ptr<util::TaskGroup> group;
    std::shared_ptr<net::Client> client;
    std::shared_ptr<push::apns::Sender> apns;
    std::shared_ptr<push::fcm::Sender> fcm;
};

// Waits for the server to have seen n requests; returns the most connections it had open at
// once meanwhile (a connection being replaced overlaps its successor for a moment).
int waitRequests(const testing::H2TestServer& s, size_t n) {
    int most = s.openConnections();
    while (s.requestCount() < n) {
        std::this_thread::sleep_for(1ms);
        most = std::max(most, s.openConnections());
    }
    return most;
}

void ChatFanOut(benchmark::State& state) {
    Rig rig;
    // Warm: connections open, both tokens cached (the steady state of a running server).
    rig.apns->NotifyNewMail("warm", "b", "t", 1);
    rig.fcm->NotifyNewMail("warm", "b", "t", 1);
    waitRequests(rig.server, 5);
    state.counters["warm_connections"] = rig.server.connections();
    const int before = threads();
    size_t expected = rig.server.requestCount();
    std::vector<double> ms;
    int mostOpen = 0;
    for (auto _ : state) {
        expected += 200;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 50; ++i) {
            const std::string who = "user" + std::to_string(i);
            rig.group->trySubmit([&rig, who](std::stop_token) {
                rig.apns->NotifyChat(who, "ann", "general", "stand-up", 7, 0, "channel");
                rig.fcm->NotifyChat(who, "ann", "general", "stand-up", 7, 0, "channel");
            });
        }
        mostOpen = std::max(mostOpen, waitRequests(rig.server, expected));
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
    state.counters["connections"] = rig.server.connections();
    state.counters["most_open_at_once"] = mostOpen;
    state.counters["server_goaways"] = rig.server.goawaysSent();
    state.counters["thread_growth"] = threads() - before;
}
BENCHMARK(ChatFanOut)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void SustainedRate(benchmark::State& state) {
    const char* env = std::getenv("QV_BENCH_PUSH_SECONDS");
    const int seconds = env ? std::atoi(env) : 60;
    Rig rig;
    size_t sent = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int s = 0; s < seconds; ++s) {
            // 1,000 pushes a second: 500 accounts of two devices, spread over the second.
            for (int batch = 0; batch < 10; ++batch) {
                for (int i = 0; i < 50; ++i) {
                    const std::string who = "u" + std::to_string(i);
                    rig.group->trySubmit([&rig, who](std::stop_token) { rig.apns->NotifyNewMail(who, "b", "t", 1); });
                }
                sent += 100;
                std::this_thread::sleep_until(start + std::chrono::milliseconds(s * 1000 + (batch + 1) * 100));
            }
        }
        waitRequests(rig.server, sent);
    }
    std::set<std::string> bearers;
    for (const auto& r : rig.server.requests()) bearers.insert(r.header("authorization"));
    state.counters["pushes"] = static_cast<double>(sent);
    state.counters["provider_tokens"] = static_cast<double>(bearers.size());
    state.counters["connections"] = rig.server.connections();
    state.counters["server_goaways"] = rig.server.goawaysSent();
}
BENCHMARK(SustainedRate)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
