/*
 * Seeds a store with known messages, runs text queries over it and compares ids, order, totals and
 * neighbours with results worked out by hand. In the main fixture the dates, flags and label links
 * written by SetUp decide the expected lists, so changing one of those rows can shift results in
 * several tests. A search's page is reduced to its ids and compared as a sequence, which makes a
 * wrong sort fail just like a wrong match. Paging has a fixture without those rows, since its
 * totals need exact counts over a larger set.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "sql/pool.hpp"
#include "store/mail/search_messages.hpp"
#include "unit/store/engine_store.hpp"
#include "unit/store/search_fixtures.hpp"

namespace search_messages_test {

using namespace qv::store;
namespace fx = qv::testing::searchfx;

constexpr const char* kAnn = "ann@example.org";
constexpr const char* kBob = "bob@example.org";

// Builds the time from a UTC calendar day plus whole hours, so the machine's time zone plays no
// part. For example, utcAt(2024, 3, 1, 10) is 10:00 UTC on 1 March.
qv::Time utcAt(int y, unsigned mo, unsigned d, int h = 0) {
    using namespace std::chrono;
    return qv::Time{sys_days{year{y} / month{mo} / day{d}}.time_since_epoch()} + hours{h};
}

// Keeps the page's own order, so comparing the result with a vector also checks the sorting.
std::vector<int64_t> idsOf(const MessagePage& p) {
    std::vector<int64_t> ids;
    for (const auto& m : p.Items) ids.push_back(m.ID);
    return ids;
}

// Four messages of Ann's, oldest first, and one of Bob's that no search of Ann's may show.
class SearchRunner : public qv::storetest::EngineStoreTest {
protected:
    void SetUp() override {
        fx::addUser(db(), kAnn);
        fx::addUser(db(), kBob);
        m1 = fx::addMessage(db(), kAnn,
                            {.subject = "Quarterly report March",
                             .fromAddress = "billing@shop.example",
                             .fromName = "Shop Billing",
                             .body = "pay now",
                             .date = utcAt(2024, 2, 20, 10),
                             .internalDate = utcAt(2024, 2, 20, 10),
                             .read = true});
        // Starred, archived and not read: it must show up under label:starred yet stay out of
        // is:unread. Its midnight date lies exactly on the bound that the before: and after:
        // queries use.
        m2 = fx::addMessage(db(), kAnn,
                            {.subject = "Lunch",
                             .fromAddress = "ann.lee@friends.example",
                             .fromName = "Ann Lee",
                             .to = R"([{"name":"Zed Ray","address":"zed@x.example"}])",
                             .date = utcAt(2024, 3, 1),
                             .internalDate = utcAt(2024, 3, 1),
                             .starred = true,
                             .archived = true});
        // Falls on the same day as m2 but ten hours later, which lets a date-only bound separate
        // the two.
        m3 = fx::addMessage(db(), kAnn,
                            {.subject = "Re: greetings",
                             .fromAddress = "x@y.example",
                             .body = "the hello world text",
                             .date = utcAt(2024, 3, 1, 10),
                             .internalDate = utcAt(2024, 3, 1, 10),
                             .hasAttachments = true});
        // Starred like m2 but read, so "label:starred is:read" leaves just this one.
        m4 = fx::addMessage(db(), kAnn,
                            {.subject = "Invoice 50% off",
                             .fromAddress = "deals@shop.example",
                             .date = utcAt(2024, 3, 5),
                             .internalDate = utcAt(2024, 3, 5),
                             .read = true,
                             .starred = true});
        // Repeats the subject and sender address of m1, so a search that lost its account
        // condition would return an extra row for queries such as FROM:SHOP.
        fx::addMessage(db(), kBob, {.subject = "Quarterly report", .fromAddress = "billing@shop.example"});
        work = fx::addLabel(db(), kAnn, "work");
        fx::link(db(), kAnn, m3, work);
        fx::link(db(), kAnn, m4, work);
    }
    int64_t m1 = 0, m2 = 0, m3 = 0, m4 = 0, work = 0;
};

TEST_F(SearchRunner, QueriesSelectTheRightMessagesNewestFirst) {
    struct Case {
        const char* query;
        std::vector<int64_t> want;
    };
    // Criteria in one query narrow each other. In "after:2024-03-01 before:2024-03-01T10:00:00
    // is:starred" the dates rule out m1 and m4, m3 is not starred, and m2 remains. In the last
    // case m3 has the label and the attachment but not the word, while m1 has the word but neither
    // of the others, so nothing is found.
    const std::vector<Case> cases = {
        {"", {}},
        {"   ", {}},
        {"after:yesterday is:nothing has:pictures", {}},
        {"label:all", {m4, m3, m2, m1}},
        {"is:all", {m4, m3, m2, m1}},
        {"label:starred", {m4, m2}},  // through the flag, archived included
        {"label:starred is:read", {m4}},
        {"is:unread", {m3}},  // archived unread mail is not "unread"
        {"is:unread is:read", {}},
        {"label:Work", {m4, m3}},
        {"label:inbox", {}},
        {"subject:\"report March\"", {m1}},
        {"from:\"Ann Lee\"", {m2}},
        {"FROM:SHOP", {m4, m1}},
        {"hello   world", {m3}},     // one phrase, found in the body
        {"shop billing", {m1}},      // sender name, letter case ignored
        {"quarterly_report", {m1}},  // "_" is a LIKE wildcard
        {"cc: billing", {}},         // free text "cc: billing"
        {"from: billing", {m1}},
        {"to:zed", {m2}},
        {"has:attachment", {m3}},
        {"before:2024-03-01", {m2, m1}},  // midnight is inside, 10:00 on 1 March is not
        {"after:2024-03-01", {m4, m3, m2}},
        {"after:2024-03-01 before:2024-03-01T10:00:00 is:starred", {m2}},
        {"label:work has:attachment quarterly", {}},
    };
    // A limit of 50 holds any result here on one page, so Total must equal the number of ids. The
    // ASSERT comes before the page is dereferenced and ends the whole table at the first query
    // that fails to run; a mere mismatch lets the remaining cases go on.
    for (const Case& c : cases) {
        auto page = SearchMessages(db(), kAnn, c.query, 1, 50);
        ASSERT_TRUE(page.ok()) << c.query << ": " << page.error().message;
        EXPECT_EQ(idsOf(*page), c.want) << c.query;
        EXPECT_EQ(page->Total, static_cast<int64_t>(c.want.size())) << c.query;
    }
}

TEST_F(SearchRunner, SortsOldestFirstOnlyForAscAndAttachesLabels) {
    auto asc = SearchMessagesSorted(db(), kAnn, "label:all", 1, 50, "asc");
    ASSERT_TRUE(asc.ok());
    EXPECT_EQ(idsOf(*asc), (std::vector<int64_t>{m1, m2, m3, m4}));
    // The order is matched by exact letter case: "ASC" is not taken as "asc" and gives newest
    // first.
    auto upper = SearchMessagesSorted(db(), kAnn, "label:all", 1, 50, "ASC");
    ASSERT_TRUE(upper.ok());
    EXPECT_EQ(idsOf(*upper), (std::vector<int64_t>{m4, m3, m2, m1}));

    // In oldest-first order index 2 is m3, the message with both a label and an attachment. The id
    // and the label count are asserted first, because the checks below would otherwise read
    // another message or index an empty list.
    const MessageListItem& item = asc->Items[2];
    ASSERT_EQ(item.ID, m3);
    ASSERT_EQ(item.Labels.size(), 1u);
    EXPECT_EQ(item.Labels[0].Slug, "work");
    EXPECT_TRUE(item.HasAttachments);
    EXPECT_FALSE(item.SpamScore.has_value());
    // m1 has no label link, so a label here would mean that labels were attached to the wrong row
    // of the page.
    EXPECT_TRUE(asc->Items[0].Labels.empty());
}

// Neighbours are sought among the query's matches, not in the whole mailbox, and 0 means there is
// none on that side. Around m3, "label:work" gives no older message although m1 and m2 are older,
// and "shop" steps from m4 straight to m1.
TEST_F(SearchRunner, NeighboursFollowTheQuery) {
    struct Case {
        const char* query;
        int64_t id;
        int64_t older;
        int64_t newer;
    };
    // The list type is spelled out because a range-for cannot deduce an element type from nested
    // braces.
    for (const Case& c : std::initializer_list<Case>{
             {"label:work", m3, 0, m4},
             {"label:work", m4, m3, 0},
             {"label:all", m2, m1, m3},
             {"label:starred", m4, m2, 0},
             {"shop", m4, m1, 0},
             {"shop", m1, 0, m4},
         }) {
        auto n = GetMessageNeighborsSearch(db(), kAnn, c.query, c.id);
        ASSERT_TRUE(n.ok()) << c.query << ": " << n.error().message;
        EXPECT_EQ(n->Older, c.older) << c.query << " around " << c.id;
        EXPECT_EQ(n->Newer, c.newer) << c.query << " around " << c.id;
    }
}

TEST_F(SearchRunner, QueriesWithoutCriterionNeverTouchTheStore) {
    // With the pool closed, a call that reached the store would fail, so success below shows that
    // the query was answered without it.
    db().close();
    auto page = SearchMessages(db(), kAnn, "is:nothing", 1, 50);
    ASSERT_TRUE(page.ok());
    EXPECT_TRUE(page->Items.empty());
    EXPECT_EQ(page->Total, 0);
    // The id is that of a stored message, so the zeros come from the empty query and not from an
    // unknown message.
    auto n = GetMessageNeighborsSearch(db(), kAnn, "", m1);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->Older, 0);
    EXPECT_EQ(n->Newer, 0);
    // Counter-check: a query with a real criterion does fail on the closed pool. Without it the
    // test would also pass if closing had no effect.
    EXPECT_FALSE(SearchMessages(db(), kAnn, "label:all", 1, 50).ok());
}

class SearchRunnerPaging : public qv::storetest::EngineStoreTest {};

TEST_F(SearchRunnerPaging, TotalIsCountedOnlyForAFullPage) {
    // The local reference hides the fixture's method of the same name; this-> is needed because
    // the new name is already in scope within its own initializer.
    auto& db = this->db();
    fx::addUser(db, kAnn);
    // Many share a time, so the id decides among them.
    std::vector<std::pair<int, int64_t>> byTime;
    // 80 messages over 24 hours give hours 0 to 7 four each and the others three. Hours 23 down to
    // 8 fill 48 places, so the first page of 50 ends in the middle of hour 7's four, where only
    // the id order decides who goes on which page.
    for (int i = 0; i < 80; ++i) {
        const int hour = i % 24;
        byTime.emplace_back(
            hour, fx::addMessage(db, kAnn, {.subject = "bulk " + std::to_string(i), .date = utcAt(2024, 1, 1, hour)}));
    }
    // Does not match "bulk", so a total that counted the whole mailbox would be 81 instead of 80.
    fx::addMessage(db, kAnn, {.subject = "other"});
    // Descending pairs compare the hour first and then the id, the same order the search is
    // expected to use.
    std::sort(byTime.begin(), byTime.end(), std::greater<>());
    std::vector<int64_t> newestFirst;
    for (const auto& [hour, id] : byTime) newestFirst.push_back(id);
    struct Case {
        int64_t page;
        size_t rows;
        int64_t total;
    };
    for (const Case& c : std::initializer_list<Case>{
             {1, 50, 80},  // full page: counted
             {2, 30, 80},  // short page: offset + rows
             {3, 0, 100},  // past the end: the offset
             {0, 50, 80},  // below 1 reads as page 1
         }) {
        auto page = SearchMessages(db, kAnn, "bulk", c.page, 50);
        ASSERT_TRUE(page.ok()) << page.error().message;
        EXPECT_EQ(page->Items.size(), c.rows) << "page " << c.page;
        EXPECT_EQ(page->Total, c.total) << "page " << c.page;
        // Capped at the list's size so that the iterators stay valid: page 3 would start at 100,
        // becomes 80, and with 0 rows gives an empty range. Page 0 is raised to 1 and starts at 0.
        const size_t from = std::min<size_t>(newestFirst.size(), 50 * (std::max<int64_t>(c.page, 1) - 1));
        const std::vector<int64_t> want(newestFirst.begin() + from, newestFirst.begin() + from + c.rows);
        EXPECT_EQ(idsOf(*page), want) << "page " << c.page;
    }
}

}  // namespace search_messages_test
