// Spam and not-spam feedback against a real SQLite store: the two sender rules, labels and
// flags, the verdict rows, the queued IMAP moves and the event; and the filter engine then
// treating new mail by those rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "auth/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "mail/filters/filters.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/filter_rules.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/mailbox_labels.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "store/mail/messages.hpp"
#include "store/mail/spam_verdicts.hpp"
#include "support/store_db.hpp"
#include "web/mail/spam_handlers.hpp"

namespace qv::web::spamtest::spam_feedback_test {
namespace {

constexpr const char* kUser = "alice@example.test";
constexpr const char* kDelegate = "dora@example.test";
// Used as exact text in two ways: as the actions a created rule must have, and as the actions of a
// rule written by hand.
constexpr std::string_view kSpamActions = R"([{"type":"label","value":"spam"},{"type":"archive"}])";

// Owns its strings, since the broadcast callback gets only views that need not live past the call.
struct Event {
    std::string email, type;
    nlohmann::json data;
};

// Tests run handler methods through call, spam or ham, then compare what the store holds and what
// was broadcast. db is declared before handler, so the store is destroyed after the fixture lets
// go of the handler that uses it.
class SpamFeedbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both accounts get their system labels up front, because seed looks a label up by its
        // slug and expects to find it.
        for (const char* who : {kUser, kDelegate}) {
            ASSERT_TRUE(store::CreateUser(*db.pool(), who, "", "x", false).ok());
            ASSERT_TRUE(store::EnsureSystemLabels(*db.pool(), who).ok());
        }
        ActionDeps deps;
        deps.store = db.handle();
        // The concurrent test reports from several threads at once, so pushes are locked. Tests
        // read events without the lock, which works only because their calls have returned by
        // then.
        deps.broadcast = [this](std::string_view email, std::string_view type, const nlohmann::json& data) {
            std::lock_guard lock(eventsMu);
            events.push_back({std::string(email), std::string(type), data});
        };
        handler = std::make_shared<const SpamHandler>(deps);
    }

    // Stores one message of kUser with its flags and a single label, the inbox unless told
    // otherwise, and returns its id. seq makes each message ID distinct, such as 1@t and 2@t. It
    // is a plain int, so seeding must be done before any threads start.
    int64_t seed(const std::string& from, bool read = false, const std::string& label = "inbox") {
        auto id = store::InsertMessage(*db.pool(), kUser, "<" + std::to_string(++seq) + "@t>", "", "", "Subject", from,
                                       "", "[]", "[]", "", std::nullopt, 10, std::nullopt);
        EXPECT_TRUE(id.ok());
        EXPECT_TRUE(store::InsertMessageFlags(*db.pool(), kUser, *id, read, false, false, false, false).ok());
        auto l = store::GetLabelBySlug(*db.pool(), kUser, label);
        EXPECT_TRUE(l.ok() && *l);
        EXPECT_TRUE(store::InsertMessageLabel(*db.pool(), kUser, *id, (*l)->ID).ok());
        return *id;
    }

    // Takes a pointer to the handler method, so one helper serves MarkSpam, MarkHam and
    // BulkNotSpam. adaptReplyHandler turns the result, a reply or an error, into the written
    // response. No routing happens, so the path in target does not choose the method.
    http::ResponseWriter call(Result<Reply> (SpamHandler::*fn)(http::Request&) const, std::string_view target,
                              std::string body = {}, const char* caller = kUser) {
        http::Request r = http::Request::make("POST", target);
        auth::setCaller(r, kUser, caller, false);
        // Another caller acts for kUser with whatever delegatedPerms holds at that moment; the
        // mailbox is kUser's in either case.
        if (std::string_view(caller) != kUser) auth::setDelegation(r, {kUser, caller, delegatedPerms});
        r.body = http::Body::fromString(std::move(body));
        http::ResponseWriter w;
        adaptReplyHandler([&](http::Request& q) { return ((*handler).*fn)(q); })(r, w);
        return w;
    }
    http::ResponseWriter spam(int64_t id) {
        return call(&SpamHandler::MarkSpam, "/api/messages/spam?id=" + std::to_string(id));
    }
    http::ResponseWriter ham(int64_t id) {
        return call(&SpamHandler::MarkHam, "/api/messages/ham?id=" + std::to_string(id));
    }

    // Returns copies of the rules with exactly this name, as a list, so tests can tell none, one
    // and duplicates apart.
    std::vector<store::Filter> rules(std::string_view name) {
        auto all = store::GetFilters(*db.pool(), kUser);
        EXPECT_TRUE(all.ok());
        std::vector<store::Filter> out;
        for (auto& f : *all)
            if (f.Name == name) out.push_back(f);
        return out;
    }
    // Unwraps twice, once for the result and once for the optional row.
    store::Message message(int64_t id) {
        auto m = store::GetMessage(*db.pool(), kUser, id);
        EXPECT_TRUE(m.ok() && *m);
        return **m;
    }
    bool hasLabel(int64_t id, std::string_view slug) {
        auto [has, st] = store::HasLabel(*db.pool(), kUser, id, slug);
        EXPECT_TRUE(st.ok());
        return has;
    }
    // The queued jobs, oldest first, as "op:id,id".
    std::vector<std::string> jobs() {
        // Empties the queue by claiming each job and marking it done, so a later call lists only
        // what was queued since. A job for messages 4 and 7 would read move_to_inbox:4,7.
        std::vector<std::string> out;
        for (;;) {
            auto job = store::ClaimNextOutboxJob(*db.pool());
            EXPECT_TRUE(job.ok());
            // A failed claim ends the loop as well, so a store error cannot make it run forever.
            if (!job.ok() || !*job) break;
            std::string s = (*job)->Op + ":";
            for (size_t i = 0; i < (*job)->MessageIDs.size(); ++i)
                s += (i ? "," : "") + std::to_string((*job)->MessageIDs[i]);
            out.push_back(s);
            EXPECT_TRUE(store::MarkOutboxDone(*db.pool(), (*job)->ID).ok());
        }
        return out;
    }

    testing::StoreDB db;
    std::shared_ptr<const SpamHandler> handler;
    std::mutex eventsMu;
    std::vector<Event> events;
    // The delegate can only read by default; a test that needs more changes this before its call.
    std::vector<std::string> delegatedPerms{"read"};
    int seq = 0;
};

TEST(ExtractEmailAddress, TakesTheAngleBracketsElseTheWholeText) {
    struct Case {
        std::string_view in, want;
    } cases[] = {
        {R"("Bob" <BOB@X.COM>)", "bob@x.com"},
        {"  Carol@Example.ORG ", "carol@example.org"},
        {"a <b> c <d@e.f> tail", "d@e.f"},
        {"broken <x@y.z", "broken <x@y.z"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(extractEmailAddress(c.in), c.want) << c.in;
    // A sender without an at sign is not usable, and reporting a message from one is refused with
    // 400.
    EXPECT_TRUE(usableSenderAddress("a@b"));
    EXPECT_FALSE(usableSenderAddress("no-at-sign"));
    EXPECT_FALSE(usableSenderAddress(""));
}

TEST_F(SpamFeedbackTest, ReportCreatesTheRuleFilesTheMessageAndQueuesTheMove) {
    const int64_t id = seed(R"("Bob" <BOB@X.COM>)");
    auto w = spam(id);
    ASSERT_EQ(w.status(), 200) << w.body();
    // nlohmann::json writes object keys in alphabetical order, which fixes this text. A spam
    // report answers with a single messageId, while not-spam answers with a messageIds list.
    EXPECT_EQ(w.body(), R"({"classification":"spam","messageId":)" + std::to_string(id) + ",\"success\":true}\n");
    EXPECT_EQ(w.header().get("Content-Type"), "application/json");

    auto spamRules = rules(kSpamSendersRule);
    ASSERT_EQ(spamRules.size(), 1u);
    // The display name is gone and the address is in lower case, so other spellings of the same
    // sender reduce to the same condition.
    EXPECT_EQ(spamRules[0].Conditions, R"([{"field":"from","operator":"contains","value":"bob@x.com"}])");
    EXPECT_EQ(spamRules[0].Actions, kSpamActions);
    EXPECT_TRUE(spamRules[0].IsActive);
    EXPECT_EQ(spamRules[0].SortOrder, 0);

    store::Message m = message(id);
    // A report also marks the message read and archived, and replaces the inbox label by spam.
    EXPECT_TRUE(m.IsRead);
    EXPECT_TRUE(m.IsArchived);
    EXPECT_TRUE(hasLabel(id, "spam"));
    EXPECT_FALSE(hasLabel(id, "inbox"));
    auto score = store::GetSpamScore(*db.pool(), kUser, id);
    ASSERT_TRUE(score.ok() && *score);
    EXPECT_TRUE((*score)->IsSpam);
    // A report is stored as score 100, and not-spam as score 0.
    EXPECT_EQ((*score)->Score, 100);
    auto [classified, st] = store::HasUserClassification(*db.pool(), kUser, id);
    EXPECT_TRUE(st.ok() && classified);

    EXPECT_EQ(jobs(), std::vector<std::string>{"move_to_junk:" + std::to_string(id)});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "labels_changed");
    EXPECT_EQ(events[0].data, (nlohmann::json{{"action", "spam"}, {"email", kUser}, {"messageIds", {id}}}));

    // A second message from the same sender: the rule stays as it is, the move is queued again.
    const int64_t again = seed("bob@x.com");
    ASSERT_EQ(spam(again).status(), 200);
    spamRules = rules(kSpamSendersRule);
    ASSERT_EQ(spamRules.size(), 1u);
    EXPECT_EQ(spamRules[0].Conditions, R"([{"field":"from","operator":"contains","value":"bob@x.com"}])");
    // Only the new job appears, because the earlier call to jobs drained the first.
    EXPECT_EQ(jobs(), std::vector<std::string>{"move_to_junk:" + std::to_string(again)});
}

TEST_F(SpamFeedbackTest, RefusalsChangeNothing) {
    // Both messages exist, so their refusal comes from the sender text and not from the id.
    const int64_t noAt = seed("undisclosed-recipients");
    const int64_t empty = seed("");
    // An id that is missing or not a number gives 400, while a well-formed id without a message
    // gives 404.
    struct Case {
        std::string target;
        int status;
        std::string body;
    } cases[] = {
        {"/api/messages/spam?id=" + std::to_string(noAt), 400, R"({"error":"Could not determine sender email"})"},
        {"/api/messages/spam?id=" + std::to_string(empty), 400, R"({"error":"Could not determine sender email"})"},
        {"/api/messages/spam?id=abc", 400, R"({"error":"Invalid message ID"})"},
        {"/api/messages/spam", 400, R"({"error":"Invalid message ID"})"},
        {"/api/messages/spam?id=999999", 404, R"({"error":"Message not found"})"},
    };
    for (const Case& c : cases) {
        auto w = call(&SpamHandler::MarkSpam, c.target);
        EXPECT_EQ(w.status(), c.status) << c.target;
        EXPECT_EQ(w.body(), c.body + "\n") << c.target;
    }
    // A number followed by other characters is refused as a whole and not read as message 1.
    auto w = call(&SpamHandler::MarkHam, "/api/messages/ham?id=1x");
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "{\"error\":\"Invalid message ID\"}\n");
    // Ids that are none of the caller's messages are not reported as marked.
    auto unknown = call(&SpamHandler::MarkHam, "/api/messages/ham?id=999999");
    EXPECT_EQ(unknown.status(), 404);
    EXPECT_EQ(unknown.body(), "{\"error\":\"Message not found\"}\n");
    // A bulk request in which no id is known answers 404; unknown ids next to known ones are
    // merely skipped.
    auto none = call(&SpamHandler::BulkNotSpam, "/api/messages/bulk/not-spam", R"({"message_ids":[999998,999999]})");
    EXPECT_EQ(none.status(), 404);

    EXPECT_TRUE(rules(kSpamSendersRule).empty());
    // The message is still unread and in the inbox, so the refusal came before the first write.
    EXPECT_FALSE(message(noAt).IsRead);
    EXPECT_TRUE(hasLabel(noAt, "inbox"));
    EXPECT_TRUE(jobs().empty());
    EXPECT_TRUE(events.empty());
}

TEST_F(SpamFeedbackTest, NotSpamTakesTheSenderBackAndDeletesTheEmptiedRule) {
    const int64_t id = seed(R"("Bob" <BOB@X.COM>)");
    ASSERT_EQ(spam(id).status(), 200);
    // The report marked the message read. Setting it back to unread lets the check further down
    // notice if not-spam touches the flag.
    ASSERT_TRUE(store::MarkMessageRead(*db.pool(), kUser, id, false).ok());
    // Records the message as lying in Junk, so the test can tell whether not-spam changes that
    // record itself.
    ASSERT_TRUE(store::InsertMessageMailbox(*db.pool(), kUser, id, "Junk", 7).ok());
    // Drops the report's job and event, so only those of not-spam are left to check.
    jobs();
    events.clear();

    auto w = ham(id);
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.body(), R"({"classification":"ham","messageIds":[)" + std::to_string(id) + "],\"success\":true}\n");

    // The last sender gone, the rule goes: an empty rule must not stand.
    EXPECT_TRUE(rules(kSpamSendersRule).empty());
    auto allowed = rules(kAllowedSendersRule);
    ASSERT_EQ(allowed.size(), 1u);
    // The allow rule compares with equals, whereas the spam rule uses contains.
    EXPECT_EQ(allowed[0].Conditions, R"([{"field":"from","operator":"equals","value":"bob@x.com"}])");
    EXPECT_EQ(allowed[0].Actions, R"([{"type":"label","value":"inbox"}])");

    store::Message m = message(id);
    EXPECT_FALSE(m.IsRead);  // not spam leaves the read flag alone
    EXPECT_FALSE(m.IsArchived);
    EXPECT_TRUE(hasLabel(id, "inbox"));
    EXPECT_FALSE(hasLabel(id, "spam"));
    auto score = store::GetSpamScore(*db.pool(), kUser, id);
    ASSERT_TRUE(score.ok() && *score);
    EXPECT_FALSE((*score)->IsSpam);
    EXPECT_EQ((*score)->Score, 0);
    // The store claims no new place before the server holds the message there: the queued
    // move finds it in Junk.
    auto inboxCurrent = store::IsMessageMailboxCurrent(*db.pool(), kUser, id, "INBOX");
    EXPECT_FALSE(inboxCurrent.first);
    auto junkCurrent = store::IsMessageMailboxCurrent(*db.pool(), kUser, id, "Junk");
    EXPECT_TRUE(junkCurrent.first);

    EXPECT_EQ(jobs(), std::vector<std::string>{"move_to_inbox:" + std::to_string(id)});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, (nlohmann::json{{"action", "ham"}, {"email", kUser}, {"messageIds", {id}}}));
}

TEST_F(SpamFeedbackTest, NotSpamRemovesEveryListingAndKeepsOtherSendersAndMembers) {
    // A rule written by hand earlier: the sender twice, another sender, members in other orders.
    const std::string conditions =
        R"([{"value":"bob@x.com","field":"from","operator":"contains"},{"field":"from","operator":"contains","value":"eve@y.org","note":1},{"operator":"contains","value":"bob@x.com","field":"from"}])";
    // The name is spelt out here, so finding the rule by kSpamSendersRule below also pins the text
    // of that constant.
    ASSERT_TRUE(
        store::CreateFilter(*db.pool(), kUser, "Spam Senders", true, conditions, std::string(kSpamActions), 0).ok());
    // Filed under spam directly and not by a report, so only not-spam touches the rule. It is
    // seeded as read to show that not-spam does not clear the flag either.
    const int64_t id = seed("bob@x.com", true, "spam");
    ASSERT_EQ(ham(id).status(), 200);
    auto spamRules = rules(kSpamSendersRule);
    ASSERT_EQ(spamRules.size(), 1u);
    // Both entries for bob are gone and eve keeps her extra note. The keys come out in
    // alphabetical order because the conditions were parsed and written again.
    EXPECT_EQ(spamRules[0].Conditions, R"([{"field":"from","note":1,"operator":"contains","value":"eve@y.org"}])");
    EXPECT_EQ(spamRules[0].Actions, kSpamActions);
    EXPECT_TRUE(message(id).IsRead);
}

TEST_F(SpamFeedbackTest, OwnAddressIsNeverAllowedListed) {
    // The capitals must not hide that this is kUser's own address. A report still lists it as
    // spam; not-spam removes that entry and answers 200, but adds no allow rule.
    const int64_t id = seed("Alice <ALICE@example.test>");
    ASSERT_EQ(spam(id).status(), 200);
    ASSERT_EQ(rules(kSpamSendersRule).size(), 1u);
    ASSERT_EQ(ham(id).status(), 200);
    EXPECT_TRUE(rules(kSpamSendersRule).empty());
    EXPECT_TRUE(rules(kAllowedSendersRule).empty());
}

TEST_F(SpamFeedbackTest, BulkNotSpamSkipsUnknownIdsAndListsOnlyTheMarked) {
    const int64_t a = seed("a@one.test", false, "spam");
    const int64_t b = seed("b@two.test", false, "spam");
    // The unknown id 424242 stands first, so it must be skipped without ending the run. The extra
    // member is ignored.
    auto w = call(&SpamHandler::BulkNotSpam, "/api/messages/bulk/not-spam",
                  nlohmann::json{{"message_ids", {424242, a, b}}, {"extra", true}}.dump());
    ASSERT_EQ(w.status(), 200) << w.body();
    auto body = nlohmann::json::parse(w.body());
    EXPECT_EQ(body["messageIds"], (nlohmann::json{a, b}));
    EXPECT_TRUE(hasLabel(a, "inbox"));
    EXPECT_TRUE(hasLabel(b, "inbox"));
    auto allowed = rules(kAllowedSendersRule);
    ASSERT_EQ(allowed.size(), 1u);
    EXPECT_EQ(
        allowed[0].Conditions,
        R"([{"field":"from","operator":"equals","value":"a@one.test"},{"field":"from","operator":"equals","value":"b@two.test"}])");
    // Each message gets its own job, in the order of the request, but the whole batch sends a
    // single event.
    EXPECT_EQ(jobs(),
              (std::vector<std::string>{"move_to_inbox:" + std::to_string(a), "move_to_inbox:" + std::to_string(b)}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data["messageIds"], (nlohmann::json{a, b}));

    // Text that is not JSON, a missing, empty or null list, ids given as strings and a bare array
    // all get the same answer.
    for (std::string bad : {"", "not json", "{}", R"({"message_ids":[]})", R"({"message_ids":["1"]})",
                            R"({"message_ids":null})", "[1,2]"}) {
        auto r = call(&SpamHandler::BulkNotSpam, "/api/messages/bulk/not-spam", bad);
        EXPECT_EQ(r.status(), 400) << bad;
        EXPECT_EQ(r.body(), "{\"error\":\"No message IDs provided\"}\n") << bad;
    }
}

TEST_F(SpamFeedbackTest, DelegateNeedsTheEditRight) {
    const int64_t id = seed("bob@x.com");
    // The id is given both in the query and in the body, so one request fits all three methods.
    for (auto fn : {&SpamHandler::MarkSpam, &SpamHandler::MarkHam, &SpamHandler::BulkNotSpam}) {
        auto w = call(fn, "/api/messages/spam?id=" + std::to_string(id), nlohmann::json{{"message_ids", {id}}}.dump(),
                      kDelegate);
        EXPECT_EQ(w.status(), 403);
        EXPECT_EQ(nlohmann::json::parse(w.body())["error"], "delegation does not grant permission: edit");
    }
    EXPECT_TRUE(rules(kSpamSendersRule).empty());
    // call reads the rights anew each time, so the same delegate is let through from here on.
    delegatedPerms = {"read", "edit"};
    EXPECT_EQ(call(&SpamHandler::MarkSpam, "/api/messages/spam?id=" + std::to_string(id), {}, kDelegate).status(), 200);
    EXPECT_EQ(rules(kSpamSendersRule).size(), 1u);
}

TEST_F(SpamFeedbackTest, ConcurrentReportsLoseNoSender) {
    constexpr int kSenders = 12;
    std::vector<int64_t> ids;
    // The senders all differ, so none of the reports can be absorbed by an entry that is already
    // there.
    for (int i = 0; i < kSenders; ++i) ids.push_back(seed("s" + std::to_string(i) + "@race.test"));
    std::vector<std::thread> threads;
    // The threads all add to the same rule. If two of them read the same conditions and each wrote
    // back its own copy, one sender would be lost and the count below would fall short of 12.
    for (int64_t id : ids) threads.emplace_back([this, id] { EXPECT_EQ(spam(id).status(), 200); });
    // After the joins the reports are complete, so the rule can be read, and no thread still uses
    // the fixture.
    for (auto& t : threads) t.join();
    auto spamRules = rules(kSpamSendersRule);
    // Several reports may find no rule yet and set out to create it, but only one rule may result.
    ASSERT_EQ(spamRules.size(), 1u);
    auto conditions = nlohmann::json::parse(spamRules[0].Conditions);
    EXPECT_EQ(conditions.size(), static_cast<size_t>(kSenders));
}

// The rules as the filter engine applies them to new mail.
TEST_F(SpamFeedbackTest, NewMailFollowsTheRules) {
    const int64_t reported = seed(R"("Bob" <BOB@X.COM>)");
    ASSERT_EQ(spam(reported).status(), 200);

    // Stands for incoming mail: the message is stored under the inbox label, then the engine
    // applies the account's rules to it. Only the sender fields are filled in, as the rules here
    // look at nothing else.
    auto arrive = [&](const std::string& address, const std::string& name) {
        const int64_t id = seed(address);
        mail::filters::FilterMessage msg;
        msg.FromAddress = address;
        msg.FromName = name;
        EXPECT_TRUE(mail::filters::ApplyFilters(*db.pool(), kUser, id, msg).ok());
        return id;
    };
    const int64_t fromBob = arrive("bob@x.com", "Bob");
    EXPECT_TRUE(hasLabel(fromBob, "spam"));
    EXPECT_FALSE(hasLabel(fromBob, "inbox"));
    // A sender who is not listed keeps the inbox label, so the rule picks by address and does not
    // catch all mail.
    const int64_t unrelated = arrive("carol@elsewhere.test", "Carol");
    EXPECT_FALSE(hasLabel(unrelated, "spam"));
    EXPECT_TRUE(hasLabel(unrelated, "inbox"));
    EXPECT_FALSE(message(unrelated).IsArchived);

    // Taken back: the spam rule is gone, so neither Bob nor anyone else is filed as spam.
    ASSERT_EQ(ham(reported).status(), 200);
    const int64_t bobAgain = arrive("bob@x.com", "");
    EXPECT_FALSE(hasLabel(bobAgain, "spam"));
    EXPECT_TRUE(hasLabel(bobAgain, "inbox"));
    // Dave is in neither rule, so his message stays as it was stored.
    const int64_t other = arrive("dave@elsewhere.test", "Dave");
    EXPECT_FALSE(hasLabel(other, "spam"));
    EXPECT_TRUE(hasLabel(other, "inbox"));
    EXPECT_FALSE(message(other).IsArchived);
}

}  // namespace
}  // namespace qv::web::spamtest::spam_feedback_test
