// The write-back's local costs, on a temporary SQLite store:
//   BM_UIDSetChunks            20,000 scattered UIDs cut into command-sized sets
//   BM_CurrentMappings         the current mailbox mappings of a 20,000-message archive job
//   BM_ClaimAndFinish          one claim and one "done" mark on a queue of 1,000 waiting jobs
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "mail/imap/session.hpp"
#include "sql/pool.hpp"
#include "sql/tx.hpp"
#include "store/accounts.hpp"
#include "store/mail/imap_outbox.hpp"
#include "support/store_db.hpp"

namespace {

// Times three local steps of the write-back separately, with no mail server involved. Each
// benchmark prepares its input before its loop, and the two that need a database open their own,
// so they share nothing but this account name. The library may call a benchmark function several
// times while it settles on an iteration count, and the set-up is then repeated outside the
// timing.
const std::string kAccount = "bench@example.org";

void BM_UIDSetChunks(benchmark::State& state) {
    std::vector<uint32_t> uids;
    // Even numbers only, so no two UIDs are neighbours and none can be joined into an IMAP range
    // such as 2:4 without taking in a UID that isn't listed.
    for (uint32_t u = 2; u <= 40000; u += 2) uids.push_back(u);
    size_t chunks = 0;
    for (auto _ : state) {
        auto c = qv::mail::imap::uidSetChunks(uids);
        chunks = c.size();
        benchmark::DoNotOptimize(c);
    }
    state.counters["chunks"] = static_cast<double>(chunks);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(uids.size()));
}
BENCHMARK(BM_UIDSetChunks);

// Every message gets two mappings, a current one in INBOX and a stale one in 'Old': message 3 has
// UID 6 in the first and 3 in the second. The table thus holds 40,000 rows, half of them not
// current.
void BM_CurrentMappings(benchmark::State& state) {
    qv::testing::StoreDB db;
    (void)qv::store::CreateUser(*db.pool(), kAccount, "Bench", "x", false);
    std::vector<int64_t> ids;
    (void)qv::sql::withTx(*db.pool(), [&](qv::sql::Tx& tx) -> qv::Status {
        for (int i = 1; i <= 20000; ++i) {
            auto m = tx.exec("INSERT INTO messages (email, subject) VALUES (?, 'm')", kAccount);
            if (!m) return m.error();
            ids.push_back(m->lastInsertId);
            (void)tx.exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) "
                          "VALUES (?, ?, 'INBOX', ?, TRUE)",
                          kAccount, m->lastInsertId, 2 * i);
            (void)tx.exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) "
                          "VALUES (?, ?, 'Old', ?, FALSE)",
                          kAccount, m->lastInsertId, i);
        }
        return qv::Status::Ok();
    });
    for (auto _ : state) {
        // All 20,000 ids go into a single call, so one iteration is one whole job's lookup.
        auto got = qv::store::GetCurrentOutboxMappings(*db.pool(), kAccount, ids);
        if (!got) state.SkipWithError(got.error().message.c_str());
        benchmark::DoNotOptimize(got);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ids.size()));
}
BENCHMARK(BM_CurrentMappings)->Unit(benchmark::kMillisecond);

void BM_ClaimAndFinish(benchmark::State& state) {
    qv::testing::StoreDB db;
    const std::vector<int64_t> ids = {1, 2, 3};
    // Fills the queue to its working depth; no message rows are inserted for the ids the jobs
    // carry.
    for (int i = 0; i < 1000; ++i)
        (void)qv::store::EnqueueOutbox(*db.pool(), kAccount, qv::store::kOpSetSeen, std::span<const int64_t>(ids), true);
    for (auto _ : state) {
        auto job = qv::store::ClaimNextOutboxJob(*db.pool());
        // Tells two cases apart from a claimed job: the call failed, or it succeeded with nothing
        // to claim. Either ends the run.
        if (!job || !*job) {
            state.SkipWithError("nothing claimed");
            break;
        }
        (void)qv::store::MarkOutboxDone(*db.pool(), (*job)->ID);
        // Puts back a job for the one just finished while the clock is stopped, so the queue
        // returns from 999 to 1,000 waiting jobs before the next claim.
        state.PauseTiming();
        (void)qv::store::EnqueueOutbox(*db.pool(), kAccount, qv::store::kOpSetSeen, std::span<const int64_t>(ids),
                                       true);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClaimAndFinish)->Unit(benchmark::kMicrosecond);

}  // namespace
