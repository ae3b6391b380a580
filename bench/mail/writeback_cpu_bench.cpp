// The write-back's CPU per action against the Dovecot test server on loopback (start it with
// scripts/test-servers/start-dovecot.sh), on a temporary SQLite store: QV_BENCH_ACTIONS
// (default 1000) stars and unstars, read marks, and moves to Archive and back, queued and
// carried out by the worker (claims, one logged-in session for the account's consecutive jobs,
// outcomes). Reports cpu_ms_per_1000: this process's user and system CPU (the core's side:
// queue, store and IMAP client) per 1,000 actions, and actions_per_s. The file builds unchanged against older trees, so
// two builds can be compared side by side in one run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "mail/imap/connect.hpp"
#include "mail/sync/connector.hpp"
#include "mail/writeback/worker.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "support/mail_config.hpp"
#include "support/store_db.hpp"
#include "support/test_servers.hpp"

namespace {

using namespace qv::mail::writeback;

int cpuEnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}

constexpr int kCpuMessages = 10;

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

// One account with kCpuMessages messages in INBOX, on the server and in the store.
struct CpuBed {
    qv::testing::StoreDB db;
    qv::testing::ImapServer server = qv::testing::imapServer();
    std::shared_ptr<qv::config::Config> cfg = qv::testing::imapServerConfig(server, 'c');
    qv::testing::MailUser user = qv::testing::freshMailUser("wbcpu");
    std::vector<int64_t> messages;
    qv::mail::imap::Connector connect = qv::mail::sync::configuredConnector(cfg);

    CpuBed() {
        (void)qv::store::CreateUser(*db.pool(), user.address, "Bench", *cfg->EncryptPassword(user.password), false);
        for (int i = 0; i < kCpuMessages; ++i) {
            const std::string subject = "cpu-" + std::to_string(i);
            qv::testing::deliverMessage(user.address, "From: bob@example.org\r\nSubject: " + subject +
                                                          "\r\nMessage-ID: <" + subject +
                                                          "@example.org>\r\n\r\nBody\r\n");
            auto id =
                qv::store::InsertMessage(*db.pool(), user.address, "<" + subject + "@example.org>", "", "", subject,
                                         "bob@example.org", "", "[]", "[]", "", std::nullopt, 100, std::nullopt);
            if (!id) throw std::runtime_error(id.error().message);
            (void)qv::store::InsertMessageFlags(*db.pool(), user.address, *id, false, false, false, false, false);
            (void)qv::store::InsertMessageMailbox(*db.pool(), user.address, *id, "INBOX", i + 1);
            messages.push_back(*id);
        }
    }
};

CpuBed& cpuBed() {
    static CpuBed b;
    return b;
}

// Queues QV_BENCH_ACTIONS jobs, `job(i)` giving each one's op and boolean, and lets the worker
// carry them out (one session for the account's consecutive jobs, claims and outcomes
// included); reports this process's CPU for it.
template <class Job>
void cpuRun(benchmark::State& state, Job&& job) {
    CpuBed& b = cpuBed();
    const int n = cpuEnvInt("QV_BENCH_ACTIONS", 1000);
    const auto waiting = [&] {
        auto row = b.db.pool()->queryRow("SELECT COUNT(*) FROM imap_outbox WHERE status <> 'done'");
        return row ? row->int64(0).value_or(0) : 0;
    };
    for (auto _ : state) {
        const double cpu0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            const auto [op, value] = job(i);
            const int64_t ids[] = {b.messages[static_cast<size_t>(i % kCpuMessages)]};
            (void)qv::store::EnqueueOutbox(*b.db.pool(), b.user.address, op, std::span<const int64_t>(ids), value);
        }
        {
            WorkerOptions opts;
            opts.tick = std::chrono::milliseconds(5);
            opts.runLength = static_cast<size_t>(n);
            Worker w(b.db.handle(), b.cfg, opts);
            w.Start(std::stop_token{});
            while (waiting() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            w.Stop(std::chrono::seconds(10));
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = cpuSeconds() - cpu0;
        state.SetIterationTime(wall);
        state.counters["cpu_ms_per_1000"] = cpu * 1000.0 * 1000.0 / n;
        state.counters["actions_per_s"] = n / wall;
    }
}

bool cpuToggle(int i) { return (i / kCpuMessages) % 2 == 0; }

void BM_Stars(benchmark::State& state) {
    cpuRun(state, [](int i) { return std::pair{qv::store::kOpSetFlagged, cpuToggle(i)}; });
}
BENCHMARK(BM_Stars)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();

void BM_ReadMarks(benchmark::State& state) {
    cpuRun(state, [](int i) { return std::pair{qv::store::kOpSetSeen, cpuToggle(i)}; });
}
BENCHMARK(BM_ReadMarks)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();

// To Archive and back: each move is one action.
void BM_Moves(benchmark::State& state) {
    cpuRun(state, [](int i) {
        return std::pair{cpuToggle(i) ? qv::store::kOpMoveToArchive : qv::store::kOpMoveToInbox, false};
    });
}
BENCHMARK(BM_Moves)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();

}  // namespace
