// Export and import of a 100,000-message mailbox (bodies of about 5 KB, three labels and one
// mailbox mapping per message): messages per second and the growth of the process's own
// resident memory (RssAnon) at its peak during each operation, as counters. One iteration each; the store is generated once.
// The import runs twice: as the engine allows, and with one INSERT per new message.
//
//   build/test/bench/admin_archive/archive_bench                         # SQLite
//   QV_TEST_ENGINE=mariadb build/test/bench/admin_archive/archive_bench  # MariaDB test server
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "admin/archive/archive.hpp"
#include "admin/archive/import_batch.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/mail/labels.hpp"
#include "support/store_db.hpp"
#include "support/test_env.hpp"

using namespace qv;

namespace {

constexpr int kMessages = 100000;
constexpr const char* kSource = "source@example.org";

// A value of /proc/self/status in KiB ("RssAnon": the process's own memory, without the
// store's memory-mapped file pages, which the kernel may drop at any time).
long statusKiB(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return 0;
}

// The highest RssAnon seen while it runs, sampled every 10 ms, minus the value at its start.
class PeakGrowth {
public:
    PeakGrowth() : base_(statusKiB("RssAnon")), peak_(base_), sampler_([this](std::stop_token st) {
        while (!st.stop_requested()) {
            peak_ = std::max(peak_.load(), statusKiB("RssAnon"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }) {}
    double megabytes() {
        sampler_.request_stop();
        sampler_.join();
        peak_ = std::max(peak_.load(), statusKiB("RssAnon"));
        return static_cast<double>(peak_ - base_) / 1024.0;
    }

private:
    long base_;
    std::atomic<long> peak_;
    std::jthread sampler_;
};

struct ArchiveWorld {
    testing::EngineDB store{"archivebench"};
    sql::Pool& db = *store.pool();
    testing::TempDir dir;
    std::string archive = dir.file("source.sqlite");
    int targets = 0;

    ArchiveWorld() {
        if (!store::CreateUser(db, kSource, "", "x", false) || !store::EnsureSystemLabels(db, kSource)) std::abort();
        for (const char* slug : {"work", "travel"})
            if (!store::CreateLabel(db, kSource, slug, slug, "#123456", std::nullopt)) std::abort();
        int64_t labels[3] = {};
        int i = 0;
        for (const char* slug : {"inbox", "work", "travel"}) labels[i++] = (*store::GetLabelBySlug(db, kSource, slug))->ID;
        const std::string body(5000, 'x');
        for (int from = 0; from < kMessages; from += 5000) {
            auto tx = db.begin();
            if (!tx) std::abort();
            {
                auto msg = tx->prepare(
                    "INSERT INTO messages (email, message_id, subject, from_address, from_name, to_address, cc_address, "
                    "bcc_address, date, internal_date, size, body_text, body_html) "
                    "VALUES (?, ?, ?, 'sender@example.org', 'Sender', '[]', '[]', '[]', ?, ?, 5000, ?, NULL)");
                auto flag = tx->prepare("INSERT INTO message_flags (email, message_id, is_read) VALUES (?, ?, TRUE)");
                auto link = tx->prepare("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)");
                auto map = tx->prepare(
                    "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, 'INBOX', ?, TRUE)");
                if (!msg || !flag || !link || !map) std::abort();
                for (int n = from; n < from + 5000; ++n) {
                    const Time at = unixSeconds(1700000000 + n);
                    auto r = msg->exec(kSource, "<" + std::to_string(n) + "@bench>", "Message " + std::to_string(n), at, at,
                                       body);
                    if (!r || !flag->exec(kSource, r->lastInsertId)) std::abort();
                    for (int64_t l : labels)
                        if (!link->exec(kSource, r->lastInsertId, l)) std::abort();
                    if (!map->exec(kSource, r->lastInsertId, int64_t{n + 1})) std::abort();
                }
            }
            if (!tx->commit()) std::abort();
        }
    }
    std::string newTarget() {
        const std::string email = "target" + std::to_string(++targets) + "@example.org";
        if (!store::CreateUser(db, email, "", "x", false)) std::abort();
        return email;
    }
};

ArchiveWorld& world() {
    static ArchiveWorld w;
    return w;
}

void BM_Export(benchmark::State& state) {
    ArchiveWorld& w = world();
    for (auto _ : state) {
        PeakGrowth peak;
        const auto start = std::chrono::steady_clock::now();
        auto out = admin::archive::Export(w.db, kSource, w.archive);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!out) state.SkipWithError(out.error().message.c_str());
        else state.counters["messages_per_s"] = static_cast<double>(out->Stats.Messages) / s;
        state.counters["peak_growth_MB"] = peak.megabytes();
    }
}
BENCHMARK(BM_Export)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// `inserts`: nullopt for the engine's choice, else that way of inserting new messages.
void runImport(benchmark::State& state, std::optional<admin::archive::MessageInserts> inserts) {
    ArchiveWorld& w = world();
    if (!std::filesystem::exists(w.archive) && !admin::archive::Export(w.db, kSource, w.archive)) std::abort();
    for (auto _ : state) {
        const std::string target = w.newTarget();
        PeakGrowth peak;
        const auto start = std::chrono::steady_clock::now();
        auto out = admin::archive::importWith(w.db, w.archive, target, {}, {}, inserts);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!out) state.SkipWithError(out.error().message.c_str());
        else state.counters["messages_per_s"] = static_cast<double>(out->Messages) / s;
        state.counters["peak_growth_MB"] = peak.megabytes();
    }
}

void BM_Import(benchmark::State& state) { runImport(state, std::nullopt); }
BENCHMARK(BM_Import)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The way taken where the server cannot promise consecutive ids (and the only one on SQLite).
void BM_ImportOneRowInserts(benchmark::State& state) { runImport(state, admin::archive::MessageInserts::OneRow); }
BENCHMARK(BM_ImportOneRowInserts)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
