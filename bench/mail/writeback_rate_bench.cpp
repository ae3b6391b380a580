// Write-back throughput across many accounts against the Dovecot test server on loopback
// (start it with scripts/test-servers/start-dovecot.sh; QV_BENCH_ACCOUNTS accounts, default 50,
// QV_BENCH_JOBS read marks each, default 20), on a temporary SQLite store:
//   BM_WorkerRate     the running worker, accounts side by side on the task group
//   BM_OneLoginEach   the same jobs one at a time, a login for each (what a worker that takes
//                     one job per turn does, without its wait between turns)
//   BM_RawServer      the same flag changes sent straight to the server on one open session
//                     per account, as many accounts at once as the worker takes: the server's
//                     own floor
// QV_BENCH_PARALLEL (default 4, the server's setting) sets how many accounts run at once.
// Each reports actions_per_s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "mail/imap/connect.hpp"
#include "mail/writeback/worker.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "support/mail_config.hpp"
#include "support/store_db.hpp"
#include "support/test_servers.hpp"
#include "util/task_group.hpp"

namespace {

using namespace std::chrono_literals;

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}

const size_t kParallel = static_cast<size_t>(envInt("QV_BENCH_PARALLEL", 4));

struct Account {
    qv::testing::MailUser user;
    int64_t message = 0;
    uint32_t uid = 0;
};

// The accounts, each with one message on the server and in the store, made once.
struct Bed {
    qv::testing::StoreDB db;
    qv::testing::ImapServer server = qv::testing::imapServer();
    std::shared_ptr<qv::config::Config> cfg = qv::testing::imapServerConfig(server, 'b');
    std::vector<Account> accounts;
    int jobs = envInt("QV_BENCH_JOBS", 20);

    Bed() {
        const int n = envInt("QV_BENCH_ACCOUNTS", 50);
        for (int i = 0; i < n; ++i) {
            Account a{qv::testing::freshMailUser("wbrate"), 0, 0};
            (void)qv::store::CreateUser(*db.pool(), a.user.address, "Bench", *cfg->EncryptPassword(a.user.password),
                                        false);
            qv::testing::deliverMessage(a.user.address, "From: bob@example.org\r\nSubject: rate\r\n\r\nBody\r\n");
            auto s = open(a.user);
            (void)s->examine("INBOX");
            a.uid = s->uidSearch({1, 0})->front();
            (void)s->logout();
            a.message = *qv::store::InsertMessage(*db.pool(), a.user.address, "<rate>", "", "", "rate",
                                                  "bob@example.org", "", "[]", "[]", "", std::nullopt, 100,
                                                  std::nullopt);
            (void)qv::store::InsertMessageMailbox(*db.pool(), a.user.address, a.message, "INBOX", a.uid);
            accounts.push_back(a);
        }
    }

    std::unique_ptr<qv::mail::imap::Session> open(const qv::testing::MailUser& u) const {
        auto s = qv::mail::imap::connectIMAP(u.address, u.password,
                                             qv::mail::imap::serverOptions(server.host, server.port, false));
        if (!s) throw std::runtime_error(s.error().message);
        return std::move(*s);
    }

    // Queues the read marks, interleaved across accounts; the number queued.
    int64_t enqueue() {
        int64_t n = 0;
        for (int j = 0; j < jobs; ++j)
            for (const Account& a : accounts) {
                const int64_t ids[] = {a.message};
                (void)qv::store::EnqueueOutbox(*db.pool(), a.user.address, qv::store::kOpSetSeen,
                                               std::span<const int64_t>(ids), j % 2 == 0);
                ++n;
            }
        return n;
    }

    int64_t waiting() {
        auto row = db.pool()->queryRow("SELECT COUNT(*) FROM imap_outbox WHERE status <> 'done'");
        return row ? row->int64(0).value_or(0) : 0;
    }
};

Bed& bed() {
    static Bed b;
    return b;
}

void report(benchmark::State& state, int64_t actions, std::chrono::steady_clock::duration took) {
    const double s = std::chrono::duration<double>(took).count();
    state.SetIterationTime(s);
    state.counters["actions"] = static_cast<double>(actions);
    state.counters["actions_per_s"] = static_cast<double>(actions) / s;
}

void BM_WorkerRate(benchmark::State& state) {
    Bed& b = bed();
    for (auto _ : state) {
        const int64_t n = b.enqueue();
        qv::mail::writeback::WorkerOptions opts;
        opts.tick = 5ms;
        opts.parallelAccounts = kParallel;
        opts.tasks = std::make_shared<qv::util::TaskGroup>(
            qv::util::TaskGroupOptions{.threads = 8, .capacity = 1024, .name = "bench"});
        const auto t0 = std::chrono::steady_clock::now();
        {
            qv::mail::writeback::Worker w(b.db.handle(), b.cfg, opts);
            w.Start(std::stop_token{});
            while (b.waiting() > 0) std::this_thread::sleep_for(2ms);
            w.Stop(10s);
        }
        report(state, n, std::chrono::steady_clock::now() - t0);
        opts.tasks->join();
    }
}
BENCHMARK(BM_WorkerRate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

void BM_OneLoginEach(benchmark::State& state) {
    Bed& b = bed();
    for (auto _ : state) {
        const int64_t n = b.enqueue();
        const auto t0 = std::chrono::steady_clock::now();
        qv::mail::writeback::Worker w(b.db.handle(), b.cfg);
        while (b.waiting() > 0) w.processOne();
        report(state, n, std::chrono::steady_clock::now() - t0);
    }
}
BENCHMARK(BM_OneLoginEach)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_RawServer(benchmark::State& state) {
    Bed& b = bed();
    for (auto _ : state) {
        std::atomic<size_t> next{0};
        std::atomic<int64_t> n{0};
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> lanes;
        for (size_t l = 0; l < kParallel; ++l)
            lanes.emplace_back([&] {
                for (size_t i = next++; i < b.accounts.size(); i = next++) {
                    const Account& a = b.accounts[i];
                    auto s = b.open(a.user);
                    for (int j = 0; j < b.jobs; ++j, ++n) {
                        (void)s->select("INBOX");
                        (void)s->uidStore(std::vector<uint32_t>{a.uid},
                                          j % 2 == 0 ? qv::mail::imap::Session::FlagMode::Add
                                                     : qv::mail::imap::Session::FlagMode::Remove,
                                          {"\\Seen"});
                        (void)s->unselect();
                    }
                    (void)s->logout();
                }
            });
        for (auto& t : lanes) t.join();
        report(state, n.load(), std::chrono::steady_clock::now() - t0);
    }
}
BENCHMARK(BM_RawServer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace
