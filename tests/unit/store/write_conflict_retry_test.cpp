// One person starring and labelling the same messages from eight clients at once: on MariaDB
// the writes meet in deadlocks and lock waits, which the store runs again, so no write fails.
// Each star is stored together with its write-back job, as the star route stores it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "store/handle.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/messages.hpp"
#include "unit/store/engine_store.hpp"

namespace qv::store::write_conflict_retry_test {
namespace {

constexpr const char* kOwner = "busy@example.org";

class WriteConflictRetry : public storetest::EngineStoreTest {};

TEST_F(WriteConflictRetry, EightClientsStarringAndLabellingTheSameMessagesNeverFail) {
    if (!onMariaDB()) GTEST_SKIP() << "SQLite writes one at a time";
    ASSERT_TRUE(db().exec("INSERT INTO users (email) VALUES (?)", kOwner).ok());
    ASSERT_TRUE(EnsureSystemLabels(db(), kOwner).ok());
    auto label = CreateLabel(db(), kOwner, "Work", "work", "#336699", std::nullopt);
    ASSERT_TRUE(label.ok()) << label.error().message;
    std::vector<int64_t> ids;
    // Twelve messages shared by eight clients keep the writes meeting on the same rows. Each gets
    // its flags row before the clients start.
    for (int i = 0; i < 12; ++i) {
        auto r = db().exec(
            "INSERT INTO messages (email, message_id, subject, from_address, to_address, cc_address, bcc_address, "
            "size) VALUES (?, ?, 's', 'a@example.org', '[]', '[]', '[]', 1)",
            kOwner, "<" + std::to_string(i) + "@busy>");
        ASSERT_TRUE(r.ok()) << r.error().message;
        ids.push_back(r->lastInsertId);
        ASSERT_TRUE(db().exec("INSERT INTO message_flags (email, message_id) VALUES (?, ?)", kOwner, ids.back()).ok());
    }

    std::atomic<int> failures{0}, writes{0};
    std::string firstFailure;
    std::mutex firstMu;
    // The deadline is checked only between writes, so a write under way at that moment, with its
    // repeats, is still finished.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        // The client number is captured by value because the loop changes it while threads run.
        // The rest is captured by reference and stays valid since the threads are joined before
        // the test returns.
        clients.emplace_back([&, c] {
            sql::Pool& pool = db();
            for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
                // Flips on each pass, so a client alternates between setting and clearing. Even
                // clients star single messages and odd ones label the whole list, so at n = 0 the
                // stars are set while the label is removed.
                const bool on = (n + c) % 2 == 0;
                Status st;
                if (c % 2 == 0) {
                    // Starred from the last message back, as a list shows them.
                    const int64_t id = ids[ids.size() - 1 - static_cast<size_t>(n) % ids.size()];
                    // Declared outside the transaction body because the span passed to the outbox
                    // only points into it. It must stay alive however often the body runs.
                    const std::vector<int64_t> one{id};
                    st = inOneTransaction(pool, [&]() -> Status {
                        // Returning the error here skips the job, so no write-back is queued for a
                        // star that was not stored.
                        if (Status s = ToggleMessageStarred(pool, kOwner, id, on); !s) return s;
                        return EnqueueOutbox(pool, kOwner, kOpSetFlagged, std::span<const int64_t>(one), on);
                    });
                } else {
                    st = on ? BulkAddLabel(pool, kOwner, ids, *label) : BulkRemoveLabel(pool, kOwner, ids, *label);
                }
                ++writes;
                if (!st) {
                    // The old value of the counter is 0 for exactly one thread, so only the first
                    // failure is kept and later ones merely count.
                    if (failures++ == 0) {
                        std::lock_guard lk(firstMu);
                        firstFailure = st.error().message;
                    }
                }
            }
        });
    }
    // Joining comes before the checks, so the failure text and both counters are final when read.
    for (auto& t : clients) t.join();
    EXPECT_EQ(failures.load(), 0) << "of " << writes.load() << "; first: " << firstFailure;
    // Guards against an empty pass: zero failures would mean little if the clients had hardly
    // written anything. Failed writes are counted here too.
    EXPECT_GT(writes.load(), 100);
}

}  // namespace
}  // namespace qv::store::write_conflict_retry_test
