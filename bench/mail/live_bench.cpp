// New-mail loops against the Dovecot test server on loopback (start it with
// scripts/test-servers/start-dovecot.sh, or the CTest fixture; the benchmark reads its
// servers.env like the tests do), into a temporary SQLite store:
//   BM_DeliveryToEvent   one account's loop in IDLE; a second client APPENDs a message to the
//                        INBOX and the time until its `new_message` event reaches the hub is one
//                        sample (wake, re-select, UID SEARCH/FETCH, header ingest, payload).
//                        Counters p50_ms / p99_ms / max_ms over 100 deliveries, split into
//                        notify_* (APPEND until the server's untagged update woke the loop) and
//                        loop_* (wake until the event).
//   BM_IdleAccounts      100 accounts' loops idling: the process's CPU time and thread count
//                        while nothing arrives, over 10 s.
//   BM_SafetyPollTimer   N loops' safety polls on the one timer, spread so that 2,000 fall due
//                        each second whatever N, each doing nothing: the process's CPU time per
//                        poll (cpu_us_per_poll). A timer that walks every loop at each wake makes
//                        it grow with N; the yardstick is the same counter at N = 500
//                        (the wakes themselves cost tens of microseconds on a busy machine,
//                        so 20,000 loops show a walk of every loop above that noise).
//   BM_PollConnection    what a safety poll's connection costs this process: implicit TLS with the
//                        peer checked against the system roots and the test CA, LOGIN, SELECT
//                        INBOX, LOGOUT, one after another; CPU time per connection
//                        (cpu_us_per_connection) and, at 5,000 accounts polling every 120 s, the
//                        share of one core that alone takes (floor_pct_core_5000).
//   BM_SystemRootsLoad   the yardstick: loading the system roots into a fresh store, as each
//                        connection's certificate check did when it loaded them itself
//                        (cpu_us_per_load).
#include <benchmark/benchmark.h>

#include <openssl/x509_vfy.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../percentile.hpp"
#include "config/config.hpp"
#include "mail/imap/connect.hpp"
#include "mail/imap/session.hpp"
#include "mail/live/live.hpp"
#include "mail/live/safety_polls.hpp"
#include "mail/sync/connector.hpp"
#include "store/accounts.hpp"
#include "store/mail/labels.hpp"
#include "support/mail_config.hpp"
#include "support/store_db.hpp"
#include "support/test_servers.hpp"
#include "util/log.hpp"
#include "util/task_group.hpp"

namespace {

using namespace std::chrono_literals;
namespace live = qv::mail::live;
using Clock = std::chrono::steady_clock;

std::shared_ptr<qv::config::Config> benchConfig(const qv::testing::ImapServer& server) {
    return qv::testing::imapServerConfig(server, 'b');
}

std::string benchMessage(const std::string& to, const std::string& subject) {
    return "From: Bench <bench@example.org>\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
           "@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nBody of " + subject + "\r\n";
}

// Arrival time of each new_message event, by subject.
class Arrivals {
public:
    live::Broadcaster sink() {
        return [this](std::string_view, std::string_view type, const nlohmann::json& data) {
            if (type != "new_message") return;
            std::lock_guard lk(mu_);
            at_[data.value("subject", "")] = Clock::now();
            cv_.notify_all();
        };
    }
    bool waitFor(const std::string& subject, Clock::time_point& at, std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, limit, [&] { return at_.count(subject) > 0; })) return false;
        at = at_[subject];
        return true;
    }

private:
    std::mutex mu_;  // guards at_
    std::condition_variable cv_;
    std::map<std::string, Clock::time_point> at_;
};

// When the loop last logged its wake.
struct WakeClock {
    std::mutex mu;  // guards last
    Clock::time_point last{};
    static void sink(void* ctx, std::string_view line) {
        if (line.find("IDLE push notification received") == std::string_view::npos) return;
        auto* self = static_cast<WakeClock*>(ctx);
        std::lock_guard lk(self->mu);
        self->last = Clock::now();
    }
    Clock::time_point get() {
        std::lock_guard lk(mu);
        return last;
    }
};

using qv::bench::percentile;

void BM_DeliveryToEvent(benchmark::State& state) {
    qv::testing::StoreDB db;
    const auto server = qv::testing::imapServer();
    auto cfg = benchConfig(server);
    const auto user = qv::testing::freshMailUser("bench");
    (void)qv::store::CreateUser(*db.pool(), user.address, "Bench", *cfg->EncryptPassword(user.password), false);
    (void)qv::store::EnsureSystemLabels(*db.pool(), user.address);

    Arrivals arrivals;
    live::LiveEnv env;
    env.store = db.handle();
    env.ops = live::defaultMailOps(db.handle(), qv::mail::sync::configuredConnector(cfg), nullptr);
    env.broadcast = arrivals.sink();
    env.isMine = [](std::string_view) { return true; };
    env.timings.safetyPoll = 1h;
    live::LoopManager loops(env);
    loops.spawnPollingLoop(user.address, user.password, cfg);
    std::this_thread::sleep_for(1s);

    qv::mail::imap::Options o;
    o.host = server.host;
    o.port = server.port;
    o.security = qv::mail::imap::Security::None;
    qv::mail::imap::Session sender(o);
    if (!sender.connect() || !sender.login(user.address, user.password)) {
        state.SkipWithError("cannot open the delivering session");
        return;
    }
    WakeClock wakes;
    qv::log::setCaptureSink(&WakeClock::sink, &wakes);
    std::vector<double> samples, notify, loop;
    int n = 0;
    for (auto _ : state) {
        const std::string subject = "bench-" + std::to_string(n++);
        const auto t0 = Clock::now();
        if (!sender.append("INBOX", {}, qv::zeroTime(), benchMessage(user.address, subject))) {
            state.SkipWithError("append failed");
            break;
        }
        Clock::time_point at;
        if (!arrivals.waitFor(subject, at, 10s)) {
            state.SkipWithError("no new_message within 10 s");
            break;
        }
        const double secs = std::chrono::duration<double>(at - t0).count();
        samples.push_back(secs * 1000);
        if (const auto woke = wakes.get(); woke > t0 && woke <= at) {
            notify.push_back(std::chrono::duration<double, std::milli>(woke - t0).count());
            loop.push_back(std::chrono::duration<double, std::milli>(at - woke).count());
        }
        state.SetIterationTime(secs);
        state.PauseTiming();
        std::this_thread::sleep_for(150ms);  // the loop finishes its wake (full fetch) and idles again
        state.ResumeTiming();
    }
    (void)sender.logout();
    qv::log::setCaptureSink(nullptr, nullptr);
    state.counters["notify_p50_ms"] = percentile(notify, 0.50);
    state.counters["notify_p99_ms"] = percentile(notify, 0.99);
    state.counters["loop_p50_ms"] = percentile(loop, 0.50);
    state.counters["loop_p99_ms"] = percentile(loop, 0.99);
    state.counters["p50_ms"] = percentile(samples, 0.50);
    state.counters["p99_ms"] = percentile(samples, 0.99);
    state.counters["max_ms"] = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
    loops.StopAllIdleLoops(5s);
}
BENCHMARK(BM_DeliveryToEvent)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int threadCount() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

void BM_IdleAccounts(benchmark::State& state) {
    const int accounts = static_cast<int>(state.range(0));
    qv::testing::StoreDB db;
    const auto server = qv::testing::imapServer();
    auto cfg = benchConfig(server);
    live::LiveEnv env;
    env.store = db.handle();
    env.ops = live::defaultMailOps(db.handle(), qv::mail::sync::configuredConnector(cfg), nullptr);
    env.isMine = [](std::string_view) { return true; };
    live::LoopManager loops(env);
    const int threadsBefore = threadCount();
    for (int i = 0; i < accounts; ++i) {
        const auto user = qv::testing::freshMailUser("idle");
        loops.spawnPollingLoop(user.address, user.password, cfg);
    }
    std::this_thread::sleep_for(3s);  // every loop connected and idling
    for (auto _ : state) {
        const double cpu0 = cpuSeconds();
        std::this_thread::sleep_for(10s);
        state.counters["cpu_ms_per_10s"] = (cpuSeconds() - cpu0) * 1000;
    }
    state.counters["loops"] = static_cast<double>(loops.RunningIdleUsers().size());
    state.counters["threads_added"] = threadCount() - threadsBefore;
    const auto stopping = std::chrono::steady_clock::now();
    loops.StopAllIdleLoops(10s);
    state.counters["stop_all_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopping).count();
}
BENCHMARK(BM_IdleAccounts)->Arg(100)->Arg(300)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SafetyPollTimer(benchmark::State& state) {
    const int loops = static_cast<int>(state.range(0));
    constexpr int kPerSecond = 2000;
    const auto every = std::chrono::microseconds(1'000'000LL * loops / kPerSecond);
    auto group = std::make_shared<qv::util::TaskGroup>(qv::util::TaskGroupOptions{2, 1 << 16, "bench"});
    std::atomic<int64_t> polls{0};
    for (auto _ : state) {
        live::SafetyPolls timer;
        std::vector<std::shared_ptr<live::SafetyPolls::Entry>> entries;
        // Added one after another across one period, so that the polls fall due evenly.
        const auto start = Clock::now();
        for (int i = 0; i < loops; ++i) {
            std::this_thread::sleep_until(start + every * i / loops);
            entries.push_back(timer.add("bench-" + std::to_string(i), group,
                                        std::chrono::duration_cast<std::chrono::milliseconds>(every), 100ms,
                                        [&polls] { ++polls; }));
        }
        std::this_thread::sleep_until(start + every);
        const int64_t polls0 = polls.load();
        const double cpu0 = cpuSeconds();
        std::this_thread::sleep_for(3s);
        const double cpu = cpuSeconds() - cpu0;
        const int64_t ran = polls.load() - polls0;
        state.counters["polls"] = static_cast<double>(ran);
        state.counters["cpu_us_per_poll"] = ran > 0 ? cpu * 1e6 / static_cast<double>(ran) : 0;
        for (auto& e : entries) timer.end(e);
        timer.shutdown();
    }
    group->join();
}
BENCHMARK(BM_SafetyPollTimer)->Arg(500)->Arg(5000)->Arg(20000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PollConnection(benchmark::State& state) {
    const auto server = qv::testing::imapServer();
    const auto user = qv::testing::freshMailUser("poll");
    qv::mail::imap::Options o = qv::mail::imap::serverOptions(server.host, server.tlsPort, true);
    o.extraCAFile = server.caFile;
    int64_t n = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double cpu0 = cpuSeconds();
        auto s = qv::mail::imap::connectIMAP(user.address, user.password, o);
        if (!s || !(*s)->select("INBOX")) {
            state.SkipWithError("poll connection failed");
            break;
        }
        (void)(*s)->logout();
        cpu += cpuSeconds() - cpu0;
        ++n;
    }
    const double perConnection = n > 0 ? cpu / static_cast<double>(n) : 0;
    state.counters["cpu_us_per_connection"] = perConnection * 1e6;
    state.counters["floor_pct_core_5000"] = perConnection * 5000.0 / 120.0 * 100;
}
BENCHMARK(BM_PollConnection)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_SystemRootsLoad(benchmark::State& state) {
    int64_t n = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double cpu0 = cpuSeconds();
        X509_STORE* store = X509_STORE_new();
        if (!store || X509_STORE_set_default_paths(store) != 1) {
            state.SkipWithError("cannot load the system roots");
            X509_STORE_free(store);
            break;
        }
        X509_STORE_free(store);
        cpu += cpuSeconds() - cpu0;
        ++n;
    }
    state.counters["cpu_us_per_load"] = n > 0 ? cpu / static_cast<double>(n) * 1e6 : 0;
}
BENCHMARK(BM_SystemRootsLoad)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
