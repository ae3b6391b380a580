// Wrong-password sign-ins against the real executable in its core mode, with the Dovecot test
// server as mail server (its failure delay makes each refusal take about two seconds): while
// 64 of them run at once, how long do a signed-in user's requests take? Sign-ins run on a lane
// of their own, so the user's /api/labels should not notice.
//
// Needs the Dovecot fixture (scripts/test-servers/start-dovecot.sh, QV_TEST_SERVERS_DIR set).
// Counters: p50/p95/max of /api/labels in ms during the flood, how many sign-ins were refused
// as wrong (401) and how many were held back by the per-address limit (429).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "integration/app/core_process.hpp"
#include "integration/http/test_client.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"

namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;
using qv::desktop::coretest::Child;

// The core and a signed-in user, started once for every run of the benchmark.
class FloodCore {
public:
    FloodCore() : imap(qv::testing::imapServer()), user(qv::testing::freshMailUser("flood")) {
        const std::string suite = tmp.file("suite");
        core = std::make_unique<Child>(std::vector<std::string>{"--core"}, qv::desktop::coretest::imapCoreEnv(tmp, imap),
                                       tmp.file("core.err"));
        const nlohmann::json info = qv::desktop::coretest::awaitDiscovery(suite + "/core.json").value_or(nullptr);
        if (info.is_null()) throw std::runtime_error("core did not start: " + qv::testing::readFile(tmp.file("core.err")));
        port = static_cast<uint16_t>(info["port"].get<int>());
        token = info["token"];
        auto in = signIn(user.address, user.password);
        if (in.status != 200) throw std::runtime_error("sign-in failed: " + in.body);
        const std::string setCookie = in.header("Set-Cookie");
        cookie = setCookie.substr(0, setCookie.find(';'));
    }
    ~FloodCore() {
        ::kill(core->pid(), SIGTERM);
        core->wait(20s);
    }

    qv::testing::RawResponse signIn(const std::string& email, const std::string& password) const {
        const nlohmann::json body = {{"email", email}, {"password", password}};
        return qv::testing::fetch(port, "POST", "/api/auth/login",
                                  Headers{{"X-Core-Token", token}, {"Content-Type", "application/json"}}, body.dump());
    }
    qv::testing::RawResponse labels() const {
        return qv::testing::fetch(port, "GET", "/api/labels", Headers{{"X-Core-Token", token}, {"Cookie", cookie}});
    }

    qv::testing::TempDir tmp;
    qv::testing::ImapServer imap;
    qv::testing::MailUser user;
    std::unique_ptr<Child> core;
    uint16_t port = 0;
    std::string token, cookie;
};

FloodCore& floodCore() {
    static FloodCore c;
    return c;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// range(0): concurrent wrong sign-ins; range(1): 1 = all for the user's own address (the
// per-address limit answers most at once), 0 = each for an address of its own.
void BM_LabelsDuringWrongSignIns(benchmark::State& state) {
    FloodCore& c = floodCore();
    const int flood = static_cast<int>(state.range(0));
    const bool oneAddress = state.range(1) == 1;
    std::vector<double> ms;
    int refused = 0, limited = 0;
    for (auto _ : state) {
        std::atomic<int> wrong{0}, held{0}, done{0};
        std::vector<std::thread> attackers;
        for (int i = 0; i < flood; ++i) {
            attackers.emplace_back([&, i] {
                const std::string who = oneAddress ? c.user.address : "nobody" + std::to_string(i) + "@flood.test";
                const int status = c.signIn(who, "wrong-password").status;
                if (status == 401) ++wrong;
                else if (status == 429) ++held;
                ++done;
            });
        }
        // Sample the signed-in user's requests for as long as the sign-ins are still running.
        std::this_thread::sleep_for(100ms);
        while (done < flood) {
            const auto t0 = std::chrono::steady_clock::now();
            const int status = c.labels().status;
            const auto t1 = std::chrono::steady_clock::now();
            if (status != 200) state.SkipWithError("/api/labels failed during the flood");
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            std::this_thread::sleep_for(20ms);
        }
        for (auto& t : attackers) t.join();
        refused += wrong;
        limited += held;
    }
    state.counters["labels_p50_ms"] = percentile(ms, 0.50);
    state.counters["labels_p95_ms"] = percentile(ms, 0.95);
    state.counters["labels_max_ms"] = percentile(ms, 1.0);
    state.counters["labels_samples"] = static_cast<double>(ms.size());
    state.counters["signins_401"] = refused;
    state.counters["signins_429"] = limited;
}
BENCHMARK(BM_LabelsDuringWrongSignIns)->Args({64, 0})->Args({64, 1})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
