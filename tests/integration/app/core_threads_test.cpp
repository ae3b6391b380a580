// What background work costs the real executable in threads: an idle account costs its IDLE
// connection's thread and nothing more, and a burst of sends no thread per send (their Sent
// copies queue on the task group).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "integration/app/core_mail.hpp"
#include "integration/app/idle_accounts.hpp"
#include "integration/http/test_client.hpp"
#include "mail/imap/session.hpp"
#include "support/high_fds.hpp"
#include "support/proc_stats.hpp"
#include "support/wait.hpp"
#include "util/capacity.hpp"

namespace qv::desktop::coretest::core_threads_test {
namespace {

using namespace std::chrono_literals;
using qv::testing::waitUntil;

// Threads of an idle core whatever its accounts: HTTP I/O and handler threads, the task group,
// the safety-poll timer, the bots' retry timer, the background loops of its role, the core's
// own watchers. Raising it needs a reason: it is the "fixed" in "one thread per account plus a
// fixed number".
constexpr size_t kFixedThreads = 49;

class CoreThreads : public CoreWithMail {
protected:
    CoreThreads() : CoreWithMail("threads") {}

    // The core's environment with plain IMAP (many connections at once would only load the shared
    // Dovecot with handshakes) and the SMTP fixture's plain port as its relay.
    std::map<std::string, std::string> mailEnv() const {
        auto env = imapEnv(imap.port);
        env["IMAP_TLS"] = "false";
        env["SMTP_HOST"] = smtp.host;
        env["SMTP_PORT"] = std::to_string(smtp.plainPort);
        env["SMTP_TLS"] = "false";
        return env;
    }

    qv::testing::SmtpServer smtp = qv::testing::smtpServer();
};

// The thread ids of the process seen between start() and stop(), sampled continuously.
class ThreadWatch {
public:
    explicit ThreadWatch(pid_t pid) : pid_(pid) {}
    void start() {
        thread_ = std::thread([this] {
            while (!done_) {
                auto ids = qv::testing::threadIds(pid_);
                {
                    std::lock_guard lk(mu_);
                    seen_.insert(ids.begin(), ids.end());
                    most_ = std::max(most_, ids.size());
                }
                std::this_thread::sleep_for(500us);
            }
        });
    }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    ~ThreadWatch() { stop(); }
    std::set<long> seen() const {
        std::lock_guard lk(mu_);
        return seen_;
    }
    size_t most() const {
        std::lock_guard lk(mu_);
        return most_;
    }

private:
    pid_t pid_;
    std::atomic<bool> done_{false};
    mutable std::mutex mu_;
    std::set<long> seen_;
    size_t most_ = 0;
    std::thread thread_;
};

// One request that may wait up to 30 s for its answer: a sign-in checks the password with
// Dovecot, and a send delivers over SMTP, both slow on a loaded machine.
qv::testing::RawResponse patientFetch(uint16_t port, std::string_view method, std::string_view target,
                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                      std::string_view body) {
    qv::testing::TestClient c(port, 30000);
    if (!c.connected() || !c.request(method, target, headers, body)) return {};
    return c.read(false);
}

TEST_F(CoreThreads, FiftyIdleAccountsCostOneThreadEach) {
    constexpr size_t kAccounts = 50;
    const std::string secret = writeCoreSecret(dataDir());
    seedIdleAccounts(dataDir(), secret, kAccounts, "idle");

    Child core({"--core"}, mailEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    (void)waitUntil([&] { return qv::testing::establishedTo(core.pid(), imap.port) >= kAccounts; },
                    {.limit = 60s, .every = 100ms});
    ASSERT_EQ(qv::testing::establishedTo(core.pid(), imap.port), kAccounts) << "every loop in IDLE\n" << coreLog();

    ThreadWatch watch(core.pid());
    watch.start();
    std::this_thread::sleep_for(2s);
    watch.stop();
    std::cout << "[threads] " << kAccounts << " idle accounts: " << watch.most() << " threads, "
              << qv::testing::residentKiB(core.pid()) << " KiB resident\n";
    EXPECT_LE(watch.most(), kAccounts + kFixedThreads);
    EXPECT_TRUE(stopCore(core)) << coreLog();
}

// Hundreds of idle accounts with every descriptor below 1100 taken before the core starts (it
// inherits them): each IMAP connection lands above FD_SETSIZE, where a select() wait would abort
// the process. The core lives on with every loop in IDLE and one thread per account.
TEST_F(CoreThreads, ThreeHundredIdleAccountsOnDescriptorsAboveFdSetSize) {
    constexpr size_t kAccounts = 300;
    constexpr int kFloor = 1100;
    const std::string secret = writeCoreSecret(dataDir());
    seedIdleAccounts(dataDir(), secret, kAccounts, "highfd");

    std::optional<Child> core;
    {
        qv::testing::HighDescriptors high(kFloor, qv::testing::HighDescriptors::Children::Inherit);
        core.emplace(std::vector<std::string>{"--core"}, mailEnv(), errPath());
    }
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    (void)waitUntil(
        [&] { return qv::testing::establishedTo(core->pid(), imap.port) >= kAccounts || core->wait(0ms).has_value(); },
        {.limit = 180s, .every = 200ms});
    ASSERT_EQ(qv::testing::establishedTo(core->pid(), imap.port), kAccounts) << "every loop in IDLE\n" << coreLog();

    ThreadWatch watch(core->pid());
    watch.start();
    std::this_thread::sleep_for(3s);
    watch.stop();
    const auto [fds, highest] = qv::testing::openFds(core->pid());
    std::cout << "[threads] " << kAccounts << " idle accounts above fd " << kFloor << ": " << watch.most()
              << " threads, " << fds << " descriptors (highest " << highest << "), "
              << qv::testing::residentKiB(core->pid()) << " KiB resident\n";
    EXPECT_FALSE(core->wait(0ms)) << "the core ended\n" << coreLog();
    EXPECT_EQ(qv::testing::establishedTo(core->pid(), imap.port), kAccounts) << coreLog();
    EXPECT_GE(highest, kFloor + static_cast<long>(kAccounts)) << "the connections sit above the floor";
    EXPECT_LE(watch.most(), kAccounts + kFixedThreads);

    // Each loop ends with DONE and LOGOUT: hundreds of them take longer than stopCore's 20 s.
    const auto stopping = std::chrono::steady_clock::now();
    ::kill(core->pid(), SIGTERM);
    EXPECT_TRUE(core->wait(120s)) << coreLog();
    std::cout
        << "[threads] stopped in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopping).count()
        << " ms\n";
}

// Five accounts send a hundred messages each, twenty at a time. Each send's Sent copy queues on
// the task group, which starts its threads as copies wait, up to its limit; the request workers
// start likewise as the requests come. A running copy may start one short-lived helper (the
// fetch thread of a mailbox sync's first, unbounded pass: once per account here), so the process
// never grows by more than those limits, however many copies wait. Every copy is filed in the end.
TEST_F(CoreThreads, ABurstOfFiveHundredSendsGrowsNoThreadPerSend) {
    constexpr int kAccounts = 5, kClients = 20, kSendsEach = 25;
    constexpr size_t kTaskThreads = 8;  // app::Options' default
    std::vector<qv::testing::MailUser> senders = {user};
    for (int i = 1; i < kAccounts; ++i) senders.push_back(qv::testing::freshMailUser("burst"));
    Child core({"--core"}, mailEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    const auto port = static_cast<uint16_t>((*info)["port"].get<int>());
    const std::string token = (*info)["token"];
    std::vector<std::string> cookies;
    for (const auto& u : senders) {
        const nlohmann::json login = {{"email", u.address}, {"password", u.password}};
        auto signedIn = patientFetch(port, "POST", "/api/auth/login",
                                     {{"X-Core-Token", token}, {"Content-Type", "application/json"}}, login.dump());
        ASSERT_EQ(signedIn.status, 200) << signedIn.body << coreLog();
        const std::string setCookie = signedIn.header("Set-Cookie");
        cookies.push_back(setCookie.substr(0, setCookie.find(';')));
        ASSERT_EQ(cookies.back().rfind("authToken=", 0), 0u) << setCookie;
    }
    // Each sign-in's full synchronisation runs on a thread of its own: let them end first.
    auto count = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
        return n;
    };
    (void)waitUntil([&] { return count(coreLog(), "full sync complete") >= senders.size(); },
                    {.limit = 60s, .every = 100ms});
    std::this_thread::sleep_for(1s);

    const auto before = qv::testing::threadIds(core.pid());
    ThreadWatch watch(core.pid());
    watch.start();
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            const std::string& cookie = cookies[static_cast<size_t>(c % kAccounts)];
            for (int i = 0; i < kSendsEach; ++i) {
                const nlohmann::json body = {{"to", "burst@elsewhere.test"},
                                             {"subject", "Burst " + std::to_string(c * kSendsEach + i)},
                                             {"body", "one of many"}};
                auto r = patientFetch(
                    port, "POST", "/api/compose",
                    {{"X-Core-Token", token}, {"Cookie", cookie}, {"Content-Type", "application/json"}}, body.dump());
                if (r.status == 200) ++ok;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), kClients * kSendsEach) << coreLog();

    // Every copy reaches its Sent folder: none was lost to a full group. The copies of one
    // account are filed one at a time, so this waits as long as they keep coming.
    mail::imap::Options o;
    o.host = imap.host;
    o.port = imap.port;
    o.security = mail::imap::Security::None;
    const uint32_t perAccount = kClients / kAccounts * kSendsEach;
    std::vector<uint32_t> filed(senders.size(), 0);
    auto total = [&] {
        uint32_t sum = 0;
        for (size_t i = 0; i < senders.size(); ++i) {
            mail::imap::Session s(o);
            if (s.connect().ok() && s.login(senders[i].address, senders[i].password).ok()) {
                if (auto sel = s.select("Sent"); sel.ok()) filed[i] = sel->exists;
                (void)s.logout();
            }
            sum += filed[i];
        }
        return sum;
    };
    uint32_t seen = 0;
    auto lastGain = std::chrono::steady_clock::now();
    for (uint32_t now = total(); now < perAccount * senders.size(); now = total()) {
        if (now > seen) {
            seen = now;
            lastGain = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastGain > 45s) {
            break;
        }
        std::this_thread::sleep_for(1s);
    }
    for (size_t i = 0; i < senders.size(); ++i) EXPECT_EQ(filed[i], perAccount) << senders[i].address;
    if (HasFailure()) std::cout << coreLog();
    watch.stop();

    std::set<long> started = watch.seen();
    for (long id : before) started.erase(id);
    std::cout << "[threads] burst of " << kClients * kSendsEach << " sends: " << before.size() << " threads before, "
              << watch.most() << " at most, " << started.size() << " started in all\n";
    const size_t limit = kTaskThreads + qv::capacity::requestWorkers() + kAccounts;
    EXPECT_LE(watch.most(), before.size() + limit);
    EXPECT_LE(started.size(), limit) << "no thread per send";
    EXPECT_TRUE(stopCore(core)) << coreLog();
}

}  // namespace
}  // namespace qv::desktop::coretest::core_threads_test
