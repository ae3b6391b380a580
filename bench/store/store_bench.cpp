// Mail store costs on SQLite with one generated 100,000-message account (and a smaller
// neighbour account, so every read has to filter by account):
//  - the inbox's first page with its total, the unread counts and the inbox badge — what one
//    mailbox page load asks of the store — with p50/p95 per iteration;
//  - the page alone (first and a deep page) and the count queries alone;
//  - the counts come from the counts cache while nothing is written; the "Cold" cases and
//    BM_BadgeCounts/1 empty it before each read, as a write would;
//  - the neighbours of a message in the middle of the inbox;
//  - bulk archive of 10,000 ids; emptying a trash of 500 and of 10,000 messages.
//
// QV_BENCH_WITHOUT_CHILD_INDEXES=1 drops the message_id (and label_id) indexes of the tables
// that reference messages, to measure deletion as older stores had it: without them SQLite scans
// each of those tables once per deleted message (the foreign-key cascade has no index to use).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "sql/pool.hpp"
#include "store/mail/attachments.hpp"
#include "store/badge_counts.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/counts_cache.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/message_lists.hpp"
#include "support/store_db.hpp"

using namespace qv;

namespace {

using qv::bench::timed;
using qv::bench::timedLoop;

constexpr const char* kAccount = "bench@example.org";
constexpr const char* kNeighbour = "other@example.org";
constexpr int kMessages = 100000;
constexpr int kBulk = 10000;

struct BenchMailbox {
    testing::StoreDB db;
    int64_t inbox = 0, trash = 0, spam = 0, work = 0;
    std::vector<int64_t> inboxIDs;
    int64_t nextMinute = 0;

    sql::Pool& pool() { return *db.pool(); }

    BenchMailbox() {
        if (const char* v = std::getenv("QV_BENCH_WITHOUT_CHILD_INDEXES"); v && std::string(v) == "1") {
            for (const char* index : {"idx_ml_message", "idx_ml_label", "idx_mf_message", "idx_mm_message",
                                      "idx_ss_message", "idx_sl_message"})
                (void)pool().exec(std::string("DROP INDEX IF EXISTS ") + index);
        }
        for (const char* email : {kAccount, kNeighbour}) {
            (void)pool().exec("INSERT INTO users (email, display_name) VALUES (?, ?)", email, "Bench");
            (void)store::EnsureSystemLabels(pool(), email);
        }
        inbox = *store::InboxLabelID(pool(), kAccount);
        trash = (*store::GetLabelBySlug(pool(), kAccount, "trash"))->ID;
        spam = (*store::GetLabelBySlug(pool(), kAccount, "spam"))->ID;
        work = *store::CreateLabelForUser(pool(), kAccount, "Work", "", std::nullopt);
        add(kAccount, kMessages, /*toTrash=*/false);
        add(kNeighbour, kMessages / 10, false);
    }

    // Messages with flags and links: most in the inbox, one in ten unread, some starred, spam,
    // archived, or also under a user label; about one in a hundred without an internal date.
    std::vector<int64_t> add(const char* email, int n, bool toTrash) {
        std::vector<int64_t> ids;
        const int64_t ownInbox = email == std::string(kAccount) ? inbox : *store::InboxLabelID(pool(), email);
        (void)sql::withTx(pool(), [&](sql::Tx& tx) -> Status {
            for (int i = 0; i < n; ++i) {
                const Time t = unixSeconds(1600000000 + (nextMinute++) * 60);
                const bool noInternal = i % 97 == 0;
                auto m = tx.exec(
                    "INSERT INTO messages (email, message_id, thread_id, subject, from_address, from_name, to_address, "
                    "cc_address, bcc_address, date, internal_date, size) VALUES (?, ?, ?, ?, ?, ?, ?, '[]', '[]', ?, ?, ?)",
                    email, "<" + std::to_string(i) + "@bench>", "<" + std::to_string(i) + "@bench>",
                    "Subject number " + std::to_string(i), "sender" + std::to_string(i % 300) + "@example.org",
                    "Sender", R"([{"name":"","address":"bench@example.org"}])", t,
                    noInternal ? std::optional<Time>() : std::optional<Time>(t), 2048 + i % 5000);
                if (!m) return m.error();
                const int64_t id = m->lastInsertId;
                const bool archived = !toTrash && i % 20 >= 18;
                auto f = tx.exec(
                    "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_archived) VALUES (?, ?, ?, ?, ?)",
                    email, id, i % 10 != 0, i % 50 == 0, archived);
                if (!f) return f.error();
                auto linkTo = [&](int64_t label) {
                    return tx.exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", email,
                                   id, label);
                };
                if (toTrash) {
                    if (auto l = linkTo(trash); !l) return l.error();
                } else if (!archived) {
                    if (auto l = linkTo(ownInbox); !l) return l.error();
                    if (email == std::string(kAccount)) inboxIDs.push_back(id);
                }
                if (email == std::string(kAccount) && !toTrash) {
                    if (i % 10 == 0) (void)linkTo(work);
                    if (i % 20 == 19) (void)linkTo(spam);
                }
                auto mm = tx.exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid) VALUES (?, ?, ?, ?)",
                                  email, id, toTrash ? "Trash" : "INBOX", id);
                if (!mm) return mm.error();
                ids.push_back(id);
            }
            return Status::Ok();
        });
        return ids;
    }
};

BenchMailbox& mailbox() {
    static BenchMailbox m;
    return m;
}

void BM_InboxFirstPageWithCounts(benchmark::State& state) {
    auto& mb = mailbox();
    timedLoop(state, [&] {
        auto page = store::GetMessageListSorted(mb.pool(), kAccount, "inbox", 1, 50, "desc");
        auto unread = store::GetUnreadCounts(mb.pool(), kAccount);
        auto badge = store::GetTotalUnread(mb.pool(), kAccount);
        if (!page || !unread || !badge || page->Items.size() != 50) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(page);
    });
}
BENCHMARK(BM_InboxFirstPageWithCounts)->Unit(benchmark::kMillisecond);

// The same read right after a write: every count runs against the store again (the cache is
// emptied untimed, which a write's new generation amounts to).
void BM_InboxFirstPageWithCountsCold(benchmark::State& state) {
    auto& mb = mailbox();
    timedLoop(state, [] { store::countsCache().clear(); },
              [&] {
                  auto page = store::GetMessageListSorted(mb.pool(), kAccount, "inbox", 1, 50, "desc");
                  auto unread = store::GetUnreadCounts(mb.pool(), kAccount);
                  auto badge = store::GetTotalUnread(mb.pool(), kAccount);
                  if (!page || !unread || !badge || page->Items.size() != 50) state.SkipWithError("read failed");
                  benchmark::DoNotOptimize(page);
              });
}
BENCHMARK(BM_InboxFirstPageWithCountsCold)->Unit(benchmark::kMillisecond);

// What the badge endpoints ask of the mail store: the inbox totals and the unread badge.
// Arg 0: repeated reads without writes; 1: each read after a write (cache emptied).
void BM_BadgeCounts(benchmark::State& state) {
    auto& mb = mailbox();
    const bool cold = state.range(0) == 1;
    timedLoop(state, [&] { if (cold) store::countsCache().clear(); },
              [&] {
                  auto totals = store::CountInboxTotals(mb.pool(), kAccount);
                  auto badge = store::GetTotalUnread(mb.pool(), kAccount);
                  if (!totals || !badge) state.SkipWithError("count failed");
                  benchmark::DoNotOptimize(totals);
              });
}
BENCHMARK(BM_BadgeCounts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_InboxPage(benchmark::State& state) {
    auto& mb = mailbox();
    const int64_t pageNo = state.range(0);
    timedLoop(state, [&] {
        auto page = store::GetMessageListSorted(mb.pool(), kAccount, "inbox", pageNo, 50, "desc");
        if (!page) state.SkipWithError(page.error().what().c_str());
        benchmark::DoNotOptimize(page);
    });
}
BENCHMARK(BM_InboxPage)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_CountQueries(benchmark::State& state) {
    auto& mb = mailbox();
    timedLoop(state, [&] {
        auto unread = store::GetUnreadCounts(mb.pool(), kAccount);
        auto badge = store::GetTotalUnread(mb.pool(), kAccount);
        auto read = store::GetTotalRead(mb.pool(), kAccount);
        if (!unread || !badge || !read) state.SkipWithError("count failed");
        benchmark::DoNotOptimize(unread);
    });
}
BENCHMARK(BM_CountQueries)->Unit(benchmark::kMillisecond);

void BM_UnreadCounts(benchmark::State& state) {
    auto& mb = mailbox();
    timedLoop(state, [&] { benchmark::DoNotOptimize(store::GetUnreadCounts(mb.pool(), kAccount)); });
}
BENCHMARK(BM_UnreadCounts)->Unit(benchmark::kMillisecond);

void BM_AllMailPage(benchmark::State& state) {
    auto& mb = mailbox();
    timedLoop(state, [&] {
        benchmark::DoNotOptimize(store::GetMessageListSorted(mb.pool(), kAccount, "all-mail", 1, 50, "desc"));
    });
}
BENCHMARK(BM_AllMailPage)->Unit(benchmark::kMillisecond);

// Opening a message in the middle of the inbox asks for its neighbours.
void BM_InboxNeighbors(benchmark::State& state) {
    auto& mb = mailbox();
    const int64_t id = mb.inboxIDs[mb.inboxIDs.size() / 2];
    timedLoop(state, [&] {
        auto n = store::GetMessageNeighbors(mb.pool(), kAccount, "inbox", id);
        if (!n || n->Older == 0 || n->Newer == 0) state.SkipWithError("neighbours failed");
    });
}
BENCHMARK(BM_InboxNeighbors)->Unit(benchmark::kMillisecond);

void BM_BulkArchive10k(benchmark::State& state) {
    auto& mb = mailbox();
    const std::vector<int64_t> ids(mb.inboxIDs.begin(), mb.inboxIDs.begin() + kBulk);
    auto restore = [&] {
        (void)sql::withTx(mb.pool(), [&](sql::Tx& tx) -> Status {
            auto r = tx.exec("UPDATE message_flags SET is_archived = FALSE WHERE email = ? AND message_id BETWEEN ? AND ?",
                             kAccount, ids.front(), ids.back());
            return r ? Status::Ok() : Status(r.error());
        });
        (void)store::BulkAddLabel(mb.pool(), kAccount, ids, mb.inbox);
    };
    timedLoop(state, restore, [&] {
        if (Status st = store::BulkArchiveMessages(mb.pool(), kAccount, ids); !st) state.SkipWithError("archive failed");
    });
    restore();
}
BENCHMARK(BM_BulkArchive10k)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_EmptyTrash(benchmark::State& state) {
    auto& mb = mailbox();
    const int n = static_cast<int>(state.range(0));
    size_t expected = 0;
    auto fillTrash = [&] {
        const std::vector<int64_t> ids = mb.add(kAccount, n, /*toTrash=*/true);
        // One message in ten carries a part; half of those share content with another.
        for (size_t i = 0; i < ids.size(); i += 10)
            (void)store::InsertAttachment(mb.pool(), kAccount, ids[i], "f.bin", "application/octet-stream", "",
                                          "content " + std::to_string(i / 20));
        expected = ids.size();
    };
    timedLoop(state, fillTrash, [&] {
        auto deleted = store::EmptyTrash(mb.pool(), kAccount);
        if (!deleted || deleted->size() != expected) state.SkipWithError("empty trash failed");
    });
}
BENCHMARK(BM_EmptyTrash)->Arg(500)->Arg(kBulk)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
