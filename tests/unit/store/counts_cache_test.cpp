#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "mail_seed.hpp"
#include "sql/tx.hpp"
#include "sql/write_generation.hpp"
#include "store/badge_counts.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/counts_cache.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/message_lists.hpp"
#include "store/mail/messages.hpp"

namespace qv::storetest::counts_cache_test {
namespace {

// Every count the mailbox page and the badges read, in one comparable value.
struct MailCounts {
    int64_t inboxTotal = 0, workTotal = 0, trashTotal = 0, unread = 0, read = 0;
    std::map<int64_t, int64_t> unreadByLabel;
    int64_t badgeUnread = 0, badgeRead = 0;
    bool operator==(const MailCounts&) const = default;
};

void PrintTo(const MailCounts& c, std::ostream* os) {
    *os << "totals inbox " << c.inboxTotal << " work " << c.workTotal << " trash " << c.trashTotal << ", inbox unread "
        << c.unread << " read " << c.read << ", badge " << c.badgeUnread << "/" << c.badgeRead << ", unread by label";
    for (const auto& [label, n] : c.unreadByLabel) *os << " " << label << ":" << n;
}

class CountsCacheStore : public MailStoreTest {
protected:
    void SetUp() override {
        store::countsCache().clear();
        store::setCountsCacheProbe([this] { ++computed; });
        addAccount(db(), ann);
        inbox = labelID(db(), ann, "inbox");
        work = *store::CreateLabelForUser(db(), ann, "Work", "", std::nullopt);
        for (int i = 0; i < 4; ++i) {
            SeedMessage m = SeedMessage().At(i);
            if (i % 2) m.Read();
            ids.push_back(addMessage(db(), ann, m));
            link(db(), ann, ids.back(), inbox);
        }
        link(db(), ann, ids[0], work);
    }
    void TearDown() override { store::setCountsCacheProbe(nullptr); }

    MailCounts counts() {
        MailCounts c;
        auto total = [&](const char* slug) {
            auto p = store::GetMessageListSorted(db(), ann, slug, 1, 50, "desc");
            EXPECT_TRUE(p.ok()) << p.error().message;
            return p.ok() ? p->Total : -1;
        };
        c.inboxTotal = total("inbox");
        c.workTotal = total("work");
        c.trashTotal = total("trash");
        c.unread = store::GetTotalUnread(db(), ann).value_or(-1);
        c.read = store::GetTotalRead(db(), ann).value_or(-1);
        c.unreadByLabel = store::GetUnreadCounts(db(), ann).value_or({});
        auto badge = store::CountInboxTotals(db(), ann);
        EXPECT_TRUE(badge.ok());
        if (badge) std::tie(c.badgeUnread, c.badgeRead) = std::pair(badge->Unread, badge->Read);
        return c;
    }
    // The counts as the queries give them now, whatever is cached.
    MailCounts fresh() {
        store::countsCache().clear();
        return counts();
    }

    const std::string ann = "ann@example.org";
    int64_t inbox = 0, work = 0;
    std::vector<int64_t> ids;
    int computed = 0;  // counts run against the store (cache misses)
};

TEST_F(CountsCacheStore, RepeatedReadsRunTheCountsOnceOnSQLiteAndEveryTimeOnMariaDB) {
    const MailCounts first = counts();
    EXPECT_EQ(first.inboxTotal, 4);
    EXPECT_EQ(first.unread, 2);
    EXPECT_EQ(first.unreadByLabel, (std::map<int64_t, int64_t>{{inbox, 2}, {work, 1}}));
    const int afterFirst = computed;
    ASSERT_GT(afterFirst, 0);

    EXPECT_EQ(counts(), first);
    if (onMariaDB()) {
        // Other cluster nodes write to the same database: nothing is kept.
        EXPECT_EQ(computed, 2 * afterFirst);
        EXPECT_EQ(store::countsCache().size(), 0u);
    } else {
        EXPECT_EQ(computed, afterFirst);
    }
}

// Each way a count can change, after every count was cached: the next reads equal what the
// queries give now, and the write did change something.
TEST_F(CountsCacheStore, EveryWriteMakesTheNextReadCountAgain) {
    struct Case {
        const char* name;
        std::function<void()> write;
    };
    const std::vector<Case> cases = {
        {"new message",
         [&] {
             const int64_t id = addMessage(db(), ann, SeedMessage().At(10));
             link(db(), ann, id, inbox);
         }},
        {"mark read", [&] { ASSERT_TRUE(store::MarkMessageRead(db(), ann, ids[0], true).ok()); }},
        {"archive", [&] { ASSERT_TRUE(store::ArchiveMessage(db(), ann, ids[1]).ok()); }},
        {"label added",
         [&] {
             const int64_t one[] = {ids[2]};
             ASSERT_TRUE(store::BulkAddLabel(db(), ann, one, work).ok());
         }},
        {"label removed",
         [&] {
             const int64_t one[] = {ids[0]};
             ASSERT_TRUE(store::BulkRemoveLabel(db(), ann, one, work).ok());
         }},
        {"moved to trash", [&] { ASSERT_TRUE(store::DeleteMessage(db(), ann, ids[2]).ok()); }},
        {"purged",
         [&] {
             const int64_t one[] = {ids[3]};
             ASSERT_TRUE(store::PurgeMessages(db(), ann, one).ok());
         }},
        {"in a transaction",
         [&] {
             Status st = sql::withTx(db(), [&](sql::Tx& tx) -> Status {
                 auto r = tx.exec("UPDATE message_flags SET is_read = TRUE WHERE email = ?", ann);
                 if (!r) return r.error();
                 return Status::Ok();
             });
             ASSERT_TRUE(st.ok()) << st.error().message;
         }},
        {"plain statement",
         [&] {
             auto r = db().exec("DELETE FROM message_labels WHERE email = ? AND label_id = ?", ann, inbox);
             ASSERT_TRUE(r.ok()) << r.error().message;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MailCounts before = counts();
        ASSERT_EQ(counts(), before);  // now cached (on SQLite)
        c.write();
        const MailCounts after = counts();
        EXPECT_NE(after, before);
        EXPECT_EQ(after, fresh());
    }
}

// A reader on another connection counts while a transaction has written but not committed: it
// sees the old counts, and once the transaction commits it must not be served them again.
TEST_F(CountsCacheStore, ACommitEndsWhatWasCountedDuringTheTransaction) {
    struct Case {
        const char* name;
        bool rawStatements;  // BEGIN … COMMIT as plain statements instead of a Tx
    };
    for (const Case c : {Case{"Tx", false}, Case{"plain BEGIN and COMMIT", true}}) {
        SCOPED_TRACE(c.name);
        const int64_t id = addMessage(db(), ann, SeedMessage().At(20 + static_cast<int>(c.rawStatements)));
        const MailCounts withNew = counts();  // cached, and the message is in no view yet
        auto conn = db().conn();
        ASSERT_TRUE(conn.ok());
        std::optional<sql::Tx> tx;
        if (c.rawStatements) {
            ASSERT_TRUE(conn->exec(onMariaDB() ? "START TRANSACTION" : "BEGIN").ok());
        } else {
            auto t = conn->begin();
            ASSERT_TRUE(t.ok());
            tx.emplace(std::move(*t));
        }
        const char* linkIt = "INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)";
        auto r = tx ? tx->exec(linkIt, ann, id, inbox) : conn->exec(linkIt, ann, id, inbox);
        ASSERT_TRUE(r.ok()) << r.error().message;

        EXPECT_EQ(counts(), withNew);  // the link is not committed yet
        if (tx) {
            ASSERT_TRUE(tx->commit().ok());
        } else {
            ASSERT_TRUE(conn->exec("COMMIT").ok());
        }
        const MailCounts after = counts();
        EXPECT_EQ(after.inboxTotal, withNew.inboxTotal + 1);
        EXPECT_EQ(after.unread, withNew.unread + 1);
        EXPECT_EQ(after, fresh());
    }
}

// A write that ends after the generation was read and before the count ran.
TEST_F(CountsCacheStore, AWriteBetweenTheGenerationAndTheCountIsNeverServedStale) {
    const MailCounts before = counts();
    bool wrote = false;
    store::setCountsCacheProbe([&] {
        ++computed;
        if (wrote) return;
        wrote = true;
        ASSERT_TRUE(store::MarkMessageRead(db(), ann, ids[0], true).ok());
    });
    store::countsCache().clear();
    const int64_t unread = store::GetTotalUnread(db(), ann).value_or(-1);
    EXPECT_TRUE(wrote);
    EXPECT_EQ(unread, before.unread - 1);
    EXPECT_EQ(store::GetTotalUnread(db(), ann).value_or(-1), unread);
    EXPECT_EQ(counts(), fresh());
}

// A write that ends while the count runs, after the count has read: that value must not be
// served once the count is done.
TEST_F(CountsCacheStore, AWriteWhileTheCountRunsLeavesTheValueStale) {
    int runs = 0;
    auto countUnread = [&]() -> Result<int64_t> {
        ++runs;
        auto n = store::GetTotalUnread(db(), ann);
        if (runs == 1) {
            EXPECT_TRUE(store::MarkMessageRead(db(), ann, ids[0], true).ok());
        }
        return n;
    };
    auto first = store::cachedCount<int64_t>(db(), ann, "test unread", countUnread);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, 2);
    auto second = store::cachedCount<int64_t>(db(), ann, "test unread", countUnread);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, 1);
    EXPECT_EQ(runs, 2);
}

// Another process on the same store file (the local core beside a desktop) writes without
// this process's write generation moving: the store's own change counter still ends the kept
// counts and list pages.
TEST_F(CountsCacheStore, AnotherProcesssCommitMakesTheNextReadCountAgain) {
    if (onMariaDB()) GTEST_SKIP() << "nothing is kept on MariaDB";
    const MailCounts before = counts();
    const int afterFirst = computed;
    const uint64_t generation = sql::writeGeneration();

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(sqlitePath().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const std::string update = "UPDATE message_flags SET is_read = 1 WHERE message_id = " + std::to_string(ids[0]);
    EXPECT_EQ(sqlite3_exec(other, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    sqlite3_close(other);
    ASSERT_EQ(sql::writeGeneration(), generation) << "the write must not pass through this process's store layer";

    const MailCounts after = counts();
    EXPECT_GT(computed, afterFirst);
    EXPECT_EQ(after.unread, before.unread - 1);
    auto unreadIn = [](const MailCounts& c, int64_t label) {
        auto it = c.unreadByLabel.find(label);
        return it == c.unreadByLabel.end() ? int64_t{0} : it->second;
    };
    EXPECT_EQ(unreadIn(after, work), unreadIn(before, work) - 1);
    EXPECT_EQ(counts(), after);
}

// A request reads the store's generation once: its repeated counts are served, its own writes
// still make the next read count again, and another process's commit during the request is
// counted by the next request.
TEST_F(CountsCacheStore, ARequestReadsTheGenerationOnceAndStillSeesEveryWrite) {
    MailCounts other;
    {
        const store::RequestGeneration request(db());
        const MailCounts before = counts();
        const int afterFirst = computed;
        EXPECT_EQ(counts(), before);
        if (!onMariaDB()) {
            EXPECT_EQ(computed, afterFirst);
        }

        ASSERT_TRUE(store::MarkMessageRead(db(), ann, ids[0], true).ok());
        const MailCounts afterOwnWrite = counts();
        EXPECT_EQ(afterOwnWrite.unread, before.unread - 1);
        EXPECT_EQ(afterOwnWrite, fresh());

        if (onMariaDB()) return;
        sqlite3* process = nullptr;
        ASSERT_EQ(sqlite3_open_v2(sqlitePath().c_str(), &process, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        const std::string update = "UPDATE message_flags SET is_read = 1 WHERE message_id = " + std::to_string(ids[2]);
        EXPECT_EQ(sqlite3_exec(process, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(process);
        other = afterOwnWrite;
    }
    const MailCounts next = counts();
    EXPECT_EQ(next.unread, other.unread - 1);
    EXPECT_EQ(next, fresh());
}

TEST_F(CountsCacheStore, AFailedCountIsNotKept) {
    int runs = 0;
    auto failing = [&]() -> Result<int64_t> {
        ++runs;
        return Error("count failed");
    };
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(store::cachedCount<int64_t>(db(), ann, "failing", failing).ok());
    EXPECT_EQ(runs, 2);
}

// Two accounts and two stores never share entries.
TEST_F(CountsCacheStore, EntriesBelongToOneAccountOfOneStore) {
    const std::string bob = "bob@example.org";
    addAccount(db(), bob);
    EXPECT_EQ(store::GetTotalUnread(db(), ann).value_or(-1), 2);
    EXPECT_EQ(store::GetTotalUnread(db(), bob).value_or(-1), 0);
    if (onMariaDB()) return;
    qv::testing::StoreDB other;
    EXPECT_EQ(store::GetTotalUnread(*other.pool(), ann).value_or(-1), 0);
    EXPECT_EQ(store::GetTotalUnread(db(), ann).value_or(-1), 2);
}

TEST(CountsCacheEntries, KeepsTheNewerGenerationAndDropsTheLeastRecentlyUsed) {
    store::CountsCache cache(2);
    auto at = [&](const std::string& key, uint64_t generation) -> std::optional<int64_t> {
        auto v = cache.find(key, generation);
        if (!v) return std::nullopt;
        return std::get<int64_t>(*v);
    };
    cache.put("a", 5, int64_t{1});
    cache.put("a", 4, int64_t{2});  // a slower reader that started earlier
    EXPECT_EQ(at("a", 5), 1);
    EXPECT_EQ(at("a", 4), std::nullopt);
    EXPECT_EQ(at("a", 6), std::nullopt);

    cache.put("b", 5, int64_t{3});
    EXPECT_EQ(at("a", 5), 1);  // a is now the most recently used
    cache.put("c", 5, int64_t{4});
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(at("b", 5), std::nullopt);
    EXPECT_EQ(at("a", 5), 1);
    EXPECT_EQ(at("c", 5), 4);
}

}  // namespace
}  // namespace qv::storetest::counts_cache_test
