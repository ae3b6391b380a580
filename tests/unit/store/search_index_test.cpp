// The substring index behind searches (sender, recipient and subject operators; free words
// also read the bodies, which it leaves out): over a table of queries, a search finds
// exactly the ids a plain LIKE scan of the same conditions finds, also after the indexed
// columns change and messages go; an older store gains the index filled at its next opening.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "mail/search/query.hpp"
#include "sql/pool.hpp"
#include "sql/search_index.hpp"
#include "store/mail/search_messages.hpp"
#include "unit/store/engine_store.hpp"
#include "unit/store/search_fixtures.hpp"

namespace search_index_test {

using namespace qv;
namespace fx = qv::testing::searchfx;

constexpr const char* kAnn = "ann@example.org";
constexpr const char* kBob = "bob@example.org";

// Every id a search of Ann's returns, newest first, over as many pages as it takes.
std::vector<int64_t> searchIDs(sql::Pool& db, const std::string& query) {
    std::vector<int64_t> ids;
    for (int64_t page = 1;; ++page) {
        auto p = store::SearchMessages(db, kAnn, query, page, 3);
        EXPECT_TRUE(p.ok()) << query << ": " << p.error().message;
        if (!p.ok()) return ids;
        for (const auto& m : p->Items) ids.push_back(m.ID);
        if (p->Items.size() < 3) return ids;
    }
}

// The same conditions run as a plain scan, without the index.
std::vector<int64_t> scanIDs(sql::Pool& db, const std::string& query) {
    const auto parts = mail::search::BuildSQL(mail::search::Parse(query), kAnn, db.dialect());
    auto rows = db.queryArgs(
        "SELECT m.id FROM messages m JOIN message_flags mf ON m.id = mf.message_id AND "
        "m.email = mf.email" +
            (parts.joins.empty() ? std::string() : "\n" + parts.joins) + " WHERE " + parts.where +
            " ORDER BY COALESCE(m.internal_date, m.date) DESC, m.id DESC",
        parts.args);
    EXPECT_TRUE(rows.ok()) << rows.error().message;
    std::vector<int64_t> ids;
    if (!rows.ok()) return ids;
    (void)rows->each([&](const sql::Rows& r) -> Status {
        int64_t id = 0;
        if (Status st = r.readInto(0, id); !st) return st;
        ids.push_back(id);
        return Status::Ok();
    });
    return ids;
}

// The first column of every row, as ids; a failed query fails the test.
template <class Queried>
std::set<int64_t> idsIn(Queried rows) {
    std::set<int64_t> ids;
    EXPECT_TRUE(rows.ok()) << rows.error().message;
    if (!rows.ok()) return ids;
    (void)rows->each([&](const sql::Rows& r) -> Status {
        int64_t id = 0;
        if (Status st = r.readInto(0, id); !st) return st;
        ids.insert(id);
        return Status::Ok();
    });
    return ids;
}

// The index's own candidates for the query (none when it cannot narrow it).
std::set<int64_t> candidateIDs(sql::Pool& db, const mail::search::ParsedQuery& query) {
    const auto c = mail::search::BuildIndexCandidates(query);
    if (c.select.empty()) return {};
    return idsIn(db.queryArgs(c.select, c.args));
}

// The messages stored but not yet taken into the index (none on another engine).
std::set<int64_t> waitingIDs(sql::Pool& db) {
    if (db.dialect() != sql::Dialect::SQLite) return {};
    return idsIn(db.query(std::string(sql::unindexedMessageIDs())));
}

// The messages still noted for the catch-up (without those it always looks at, whose text is
// more than printable ASCII).
std::set<int64_t> notedIDs(sql::Pool& db) { return idsIn(db.query("SELECT id FROM messages_fts_pending")); }

std::set<int64_t> candidateIDs(sql::Pool& db, const std::string& query) {
    SCOPED_TRACE(query);
    return candidateIDs(db, mail::search::Parse(query));
}

const char* const kQueries[] = {
    "report",  // subject, any case below
    "REPORT",
    "quarterly report",  // a phrase
    "subject:report",
    "subject:\"Re: gr\"",
    "subject:50%",      // the user's % is a wildcard
    "subject:in_oice",  // so is _
    "subject:ab",       // too short for the index: scanned
    "subject:a%b",
    "subject:Qua%rch",  // two stretches the index can look up
    "subject:re_ort",   // one of three characters, one too short
    "subject:%%%",
    "from:shop",
    "from:\"Shop Billing\"",
    "to:zed",
    "to:ZED.example",
    "from:Éditions",
    "from:éditions",  // only ASCII letters ignore case
    "subject:été",
    "subject:ÉTÉ",
    "subject:l'é",
    "hello world",  // body text
    "world hello",
    "école",  // only ASCII letters ignore case
    "ÉCOLE",
    "Été",
    "naïve",
    "subject:report from:billing",
    "subject:report to:zed",
    "from:shop subject:quarter to:x.ex",
    "report is:unread",
    "report label:work",
    "nothing-matches-this",
    "zzz",
};

class SearchIndex : public qv::storetest::EngineStoreTest {
protected:
    void SetUp() override {
        fx::addUser(db(), kAnn);
        fx::addUser(db(), kBob);
        const Time t = unixSeconds(1700000000);
        auto at = [&](int h) { return std::optional<Time>(t + std::chrono::hours(h)); };
        ids.push_back(fx::addMessage(db(), kAnn,
                                     {.subject = "Quarterly report March",
                                      .fromAddress = "billing@shop.example",
                                      .fromName = "Shop Billing",
                                      .body = "pay now",
                                      .date = at(1),
                                      .internalDate = at(1)}));
        ids.push_back(fx::addMessage(db(), kAnn,
                                     {.subject = "Re: greetings",
                                      .to = R"([{"name":"Zed","address":"zed@x.example"}])",
                                      .body = "the hello world text",
                                      .date = at(2),
                                      .internalDate = at(2),
                                      .read = true}));
        ids.push_back(fx::addMessage(
            db(), kAnn, {.subject = "Invoice 50% off", .fromAddress = "deals@shop.example", .date = at(3)}));
        ids.push_back(fx::addMessage(db(), kAnn,
                                     {.subject = "L'ÉCOLE et l'été",
                                      .fromName = "Naïve Éditions",
                                      .body = "école ÉCOLE",
                                      .date = at(4),
                                      .internalDate = at(4)}));
        ids.push_back(
            fx::addMessage(db(), kAnn, {.subject = "ab", .body = "a-b", .date = at(5), .internalDate = at(5)}));
        ids.push_back(fx::addMessage(db(), kAnn,
                                     {.subject = "REPORT quarterly",
                                      .fromAddress = "BILLING@SHOP.EXAMPLE",
                                      .date = at(6),
                                      .internalDate = at(6),
                                      .archived = true}));
        // Same texts in another account: never in Ann's results, though in the index.
        fx::addMessage(
            db(), kBob,
            {.subject = "Quarterly report", .fromAddress = "billing@shop.example", .body = "hello world école"});
        const int64_t work = fx::addLabel(db(), kAnn, "work");
        fx::link(db(), kAnn, ids[0], work);
        fx::link(db(), kAnn, ids[5], work);
        // As after a sync: the stored messages are in the index.
        ASSERT_TRUE(sql::indexPendingMessages(db()).ok());
    }

    void expectSameAsScan(const std::string& stage) {
        for (const char* q : kQueries) {
            SCOPED_TRACE(stage + ": " + q);
            const std::vector<int64_t> scanned = scanIDs(db(), q);
            EXPECT_EQ(searchIDs(db(), q), scanned);
            if (db().dialect() != sql::Dialect::SQLite) continue;
            std::set<int64_t> candidates = candidateIDs(db(), q);
            if (mail::search::BuildIndexCandidates(mail::search::Parse(q)).select.empty()) continue;
            const std::set<int64_t> waiting = waitingIDs(db());
            candidates.insert(waiting.begin(), waiting.end());
            for (int64_t id : scanned) EXPECT_TRUE(candidates.count(id)) << "index and waiting list lack " << id;
        }
    }

    std::vector<int64_t> ids;
};

TEST_F(SearchIndex, FindsTheSameMessagesAsTheScan) {
    EXPECT_EQ(sql::hasSearchIndex(db()), db().dialect() == sql::Dialect::SQLite);
    expectSameAsScan("as stored");
    // The queries are not vacuous: some find several messages, some none.
    EXPECT_EQ(searchIDs(db(), "report").size(), 2u);
    EXPECT_EQ(searchIDs(db(), "ÉCOLE").size(), 1u);
    EXPECT_TRUE(searchIDs(db(), "zzz").empty());
}

// Stored messages wait to be indexed until a sync's batches are over; a search finds them
// meanwhile, and a change or removal while one waits leaves the index right once it is taken in.
TEST_F(SearchIndex, FindsAMessageWhetherOrNotItIsIndexedYet) {
    const int64_t fresh = fx::addMessage(db(), kAnn, {.subject = "Freshly stored report"});
    const int64_t changed = fx::addMessage(db(), kAnn, {.subject = "Draft title"});
    const int64_t gone = fx::addMessage(db(), kAnn, {.subject = "Gone report"});
    ASSERT_TRUE(db().exec("UPDATE messages SET subject = 'Final report' WHERE id = ?", changed).ok());
    ASSERT_TRUE(db().exec("DELETE FROM messages WHERE id = ?", gone).ok());
    struct Stage {
        const char* name;
        bool indexed;
    };
    for (const Stage stage : {Stage{"not indexed yet", false}, Stage{"indexed", true}}) {
        SCOPED_TRACE(stage.name);
        if (stage.indexed) {
            ASSERT_TRUE(sql::indexPendingMessages(db()).ok());
        }
        expectSameAsScan(stage.name);
        const std::vector<int64_t> found = searchIDs(db(), "subject:report");
        EXPECT_EQ(std::count(found.begin(), found.end(), fresh), 1);
        EXPECT_EQ(std::count(found.begin(), found.end(), changed), 1);
        EXPECT_EQ(std::count(found.begin(), found.end(), gone), 0);
        EXPECT_TRUE(searchIDs(db(), "subject:draft").empty());
        if (db().dialect() != sql::Dialect::SQLite) continue;
        // The index itself holds them only once it has taken them in.
        const std::set<int64_t> indexed = candidateIDs(db(), "subject:report");
        EXPECT_EQ(indexed.count(fresh), stage.indexed ? 1u : 0u);
        EXPECT_EQ(indexed.count(changed), stage.indexed ? 1u : 0u);
        EXPECT_EQ(indexed.count(gone), 0u);
    }
}

// The catch-up after a sync ends between two of its transactions once asked to stop (the
// server shutting down); what it left noted is still found and goes in at the next catch-up.
TEST_F(SearchIndex, AStoppedCatchUpLeavesTheRestForTheNext) {
    if (db().dialect() != sql::Dialect::SQLite) GTEST_SKIP() << "the index is SQLite's";
    const int64_t fresh = fx::addMessage(db(), kAnn, {.subject = "Stored during shutdown report"});
    std::stop_source stopping;
    stopping.request_stop();
    ASSERT_TRUE(sql::indexPendingMessages(db(), stopping.get_token()).ok());
    EXPECT_EQ(notedIDs(db()), std::set<int64_t>{fresh});
    EXPECT_EQ(searchIDs(db(), "subject:\"during shutdown\""), std::vector<int64_t>{fresh});

    ASSERT_TRUE(sql::indexPendingMessages(db()).ok());
    EXPECT_TRUE(notedIDs(db()).empty());
    EXPECT_EQ(candidateIDs(db(), "subject:\"during shutdown\""), std::set<int64_t>{fresh});
}

TEST_F(SearchIndex, FollowsChangedAndRemovedMessages) {
    ASSERT_TRUE(db().exec("UPDATE messages SET subject = 'Monthly summary' WHERE id = ?", ids[0]).ok());
    ASSERT_TRUE(db().exec("UPDATE messages SET body_text = 'zzz late body' WHERE id = ?", ids[4]).ok());
    ASSERT_TRUE(db().exec("UPDATE messages SET from_name = NULL, subject = 'Report again' WHERE id = ?", ids[3]).ok());
    ASSERT_TRUE(db().exec("UPDATE message_flags SET is_read = TRUE WHERE message_id = ?", ids[2]).ok());
    ASSERT_TRUE(db().exec("DELETE FROM messages WHERE id = ?", ids[5]).ok());
    expectSameAsScan("after changes");
    EXPECT_EQ(searchIDs(db(), "zzz"), std::vector<int64_t>{ids[4]});
    EXPECT_EQ(searchIDs(db(), "report"), std::vector<int64_t>{ids[3]});
    EXPECT_TRUE(searchIDs(db(), "Naïve").empty());
}

// A criterion's double quotes (the query parser drops them; a caller may not) stay text in the
// index's query rather than ending its string.
TEST_F(SearchIndex, QuotesInACriterionAreSearchedAsText) {
    if (db().dialect() != sql::Dialect::SQLite) GTEST_SKIP() << "the index is SQLite's";
    const int64_t quoted = fx::addMessage(db(), kAnn, {.subject = R"(He said "hello" twice)"});
    ASSERT_TRUE(sql::indexPendingMessages(db()).ok());
    for (const char* subject : {R"(said "hello")", R"("hello" tw)", R"(d "h)", R"(""" OR x)"}) {
        SCOPED_TRACE(subject);
        mail::search::ParsedQuery q;
        q.Subject = subject;
        ASSERT_FALSE(mail::search::BuildIndexCandidates(q).select.empty());
        const std::set<int64_t> found = candidateIDs(db(), q);
        EXPECT_EQ(found.count(quoted), std::string(subject).find("OR") == std::string::npos ? 1u : 0u);
    }
}

TEST_F(SearchIndex, NeighboursWithinASearchFollowTheScan) {
    // Messages 0 and 5 match "report"; 5 is the newer one.
    auto n = store::GetMessageNeighborsSearch(db(), kAnn, "report", ids[0]);
    ASSERT_TRUE(n.ok()) << n.error().message;
    EXPECT_EQ(n->Older, 0);
    EXPECT_EQ(n->Newer, ids[5]);
}

TEST(SearchIndexOpening, AnOlderStoreGainsTheIndexFilledAndKeepsItOnce) {
    qv::testing::StoreDB store;
    sql::Pool& db = *store.pool();
    fx::addUser(db, kAnn);
    for (const char* stmt :
         {"DROP TRIGGER messages_fts_insert", "DROP TRIGGER messages_fts_delete", "DROP TRIGGER messages_fts_update",
          "DROP TABLE messages_fts", "DROP TABLE messages_fts_pending"})
        ASSERT_TRUE(db.exec(stmt).ok()) << stmt;
    ASSERT_FALSE(sql::hasSearchIndex(db));
    const int64_t id = fx::addMessage(db, kAnn, {.subject = "Stored before the index"});
    const std::string query = "subject:\"before the\"";

    ASSERT_TRUE(sql::ensureSQLiteSearchIndex(db).ok());
    ASSERT_TRUE(sql::ensureSQLiteSearchIndex(db).ok());  // a second opening changes nothing
    EXPECT_TRUE(sql::hasSearchIndex(db));
    EXPECT_EQ(searchIDs(db, query), std::vector<int64_t>{id});
    EXPECT_EQ(candidateIDs(db, query), std::set<int64_t>{id});
    auto triggers =
        db.queryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'messages_fts%'");
    ASSERT_TRUE(triggers.ok());
    int64_t n = 0;
    ASSERT_TRUE(triggers->scan(n).ok());
    EXPECT_EQ(n, 3);
}

// A store indexed message by message by the earlier triggers keeps its index and gets the
// triggers that note new messages instead.
TEST(SearchIndexOpening, AStoreIndexedMessageByMessageKeepsItsIndex) {
    qv::testing::StoreDB store;
    sql::Pool& db = *store.pool();
    fx::addUser(db, kAnn);
    for (const char* stmt : {"DROP TRIGGER messages_fts_insert", "DROP TABLE messages_fts_pending",
                             "CREATE TRIGGER messages_fts_insert AFTER INSERT ON messages BEGIN "
                             "INSERT INTO messages_fts (rowid, subject, from_address, from_name, to_address) "
                             "VALUES (new.id, new.subject, new.from_address, new.from_name, new.to_address); END"})
        ASSERT_TRUE(db.exec(stmt).ok()) << stmt;
    const int64_t old = fx::addMessage(db, kAnn, {.subject = "Indexed the old way"});

    ASSERT_TRUE(sql::ensureSQLiteSearchIndex(db).ok());
    EXPECT_EQ(candidateIDs(db, "subject:\"the old\""), std::set<int64_t>{old});
    const int64_t fresh = fx::addMessage(db, kAnn, {.subject = "Stored the new way"});
    EXPECT_EQ(searchIDs(db, "subject:\"the new\""), std::vector<int64_t>{fresh});
    EXPECT_TRUE(candidateIDs(db, "subject:\"the new\"").empty());
    ASSERT_TRUE(sql::indexPendingMessages(db).ok());
    EXPECT_EQ(candidateIDs(db, "subject:\"the new\""), std::set<int64_t>{fresh});
    EXPECT_EQ(searchIDs(db, "subject:\"the old\""), std::vector<int64_t>{old});
}

}  // namespace search_index_test
