/*
 * Runs stored filter rules on seeded mail and checks what they leave in the database. A test
 * stores rules as JSON conditions and actions, seeds a message, and calls `ApplyFilters` with the
 * facts to match, or `RunFiltersOnInbox`, which takes the facts from the stored messages. It then
 * reads back label links, message flags and the queued rows of `imap_outbox`. A broken rule or
 * action does not make `ApplyFilters` fail, so those tests read the captured log as well. Rules
 * and jobs pile up within a test, so a test that runs several scenarios has to clear what the
 * earlier ones left.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "mail/filters/filters.hpp"
#include "store/mail/filter_rules.hpp"
#include "store/mail/labels.hpp"
#include "support/log_capture.hpp"
#include "unit/store/mail_seed.hpp"

namespace filters_engine_test {

using namespace qv::mail::filters;
using namespace qv::storetest;

// The expected log lines further down spell this address out, so the two must change together.
const std::string kAnn = "ann@example.org";

// One queued row, compared field by field, so the order of the ids and the flag matter as well.
struct Job {
    std::string email, op;
    std::vector<int64_t> ids;
    bool flag;
    bool operator==(const Job&) const = default;
};

class FilterEngine : public MailStoreTest {
protected:
    // The tests rely on the account having its inbox, starred, spam and trash labels from here on.
    void SetUp() override { addAccount(db(), kAnn); }

    // The write-back jobs queued so far, oldest first.
    std::vector<Job> jobs() {
        std::vector<Job> out;
        auto rows = db().query("SELECT email, op, message_ids, bool_val FROM imap_outbox ORDER BY id");
        EXPECT_TRUE(rows.ok());
        // The expectation above does not end the function, so a failed query must return before
        // the rows are used.
        if (!rows) return out;
        while (rows->next()) {
            // Parsing without exceptions turns malformed JSON into a value that is no array, which
            // becomes an empty id list and fails the comparison. A null `bool_val` reads as true
            // for the same purpose, because the jobs expected below carry false.
            auto ids = nlohmann::json::parse(rows->text(2).value_or(""), nullptr, false);
            out.push_back({rows->text(0).value_or(""), rows->text(1).value_or(""),
                           ids.is_array() ? ids.get<std::vector<int64_t>>() : std::vector<int64_t>{},
                           rows->boolean(3).value_or(true)});
        }
        return out;
    }
    void clearJobs() { ASSERT_TRUE(db().exec("DELETE FROM imap_outbox").ok()); }

    // Conditions and actions are passed on as raw text, which lets a test store malformed ones.
    // Returns 0 after recording a failure if the rule cannot be created.
    int64_t rule(const std::string& conditions, const std::string& actions, bool active = true,
                 const std::string& name = "rule") {
        auto id = qv::store::CreateFilter(db(), kAnn, name, active, conditions, actions, 0);
        EXPECT_TRUE(id.ok()) << id.error().message;
        return id.ok() ? *id : 0;
    }
    // The inbox link is a separate step: a message made with `addMessage` alone lies outside the
    // inbox, which some tests use on purpose.
    int64_t inboxMessage(SeedMessage m = {}) {
        const int64_t id = addMessage(db(), kAnn, m);
        link(db(), kAnn, id, labelID(db(), kAnn, "inbox"));
        return id;
    }
    // Also false when the account has no label with that slug, so a negative check does not tell a
    // missing label from an unlinked one.
    bool hasLabel(int64_t msg, const std::string& slug) {
        const auto links = linksOf(db(), msg);
        auto l = qv::store::GetLabelBySlug(db(), kAnn, slug);
        return l.ok() && l->has_value() && std::find(links.begin(), links.end(), (*l)->ID) != links.end();
    }
    // Builds the facts a rule is matched against. They are handed to `ApplyFilters` directly, so
    // the seeded message need not have the same sender or subject.
    static FilterMessage from(const std::string& address, const std::string& subject = "hello") {
        FilterMessage m;
        m.FromAddress = address;
        m.Subject = subject;
        return m;
    }
};

constexpr const char* kFromShop = R"([{"field":"from","operator":"contains","value":"shop"}])";

TEST_F(FilterEngine, LabelActionCreatesTheLabelWithItsPaletteColour) {
    rule(kFromShop, R"([{"type":"label","value":"Work"}])");
    const int64_t msg = inboxMessage();
    ASSERT_TRUE(ApplyFilters(db(), kAnn, msg, from("deals@shop.example")).ok());

    auto work = qv::store::GetLabelBySlug(db(), kAnn, "work");
    ASSERT_TRUE(work.ok() && work->has_value());
    EXPECT_EQ((*work)->Name, "Work");
    EXPECT_EQ((*work)->Color, "#d946ef");
    EXPECT_FALSE((*work)->ParentID.has_value());
    EXPECT_TRUE(hasLabel(msg, "work"));
    EXPECT_TRUE(hasLabel(msg, "inbox"));
    // Labelling is a local change, so nothing is queued for the server.
    EXPECT_TRUE(jobs().empty());

    // A second message reuses the label; a user-set colour is not overwritten.
    ASSERT_TRUE(db().exec("UPDATE labels SET color = '#000000' WHERE id = ?", (*work)->ID).ok());
    const int64_t second = inboxMessage();
    ASSERT_TRUE(ApplyFilters(db(), kAnn, second, from("news@shop.example")).ok());
    EXPECT_TRUE(hasLabel(second, "work"));
    // One label with this slug and one in the new colour together show that the second run neither
    // made a duplicate nor reset the colour.
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM labels WHERE email = ? AND slug = 'work'", {kAnn}), 1);
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM labels WHERE email = ? AND color = '#000000'", {kAnn}), 1);
}

// A label the user made in the labels page is the one a rule of the same name applies, even
// where the two ways of making a slug differ; another name that shares the page's slug is not.
TEST_F(FilterEngine, LabelActionUsesTheLabelOfThatNameFromThePage) {
    auto sameName = qv::store::CreateLabelForUser(db(), kAnn, "R&D", "#22c55e", std::nullopt);  // slug "rd"
    ASSERT_TRUE(sameName.ok()) << sameName.error().message;
    auto otherName = qv::store::CreateLabelForUser(db(), kAnn, "QA", "#22c55e", std::nullopt);  // slug "qa"
    ASSERT_TRUE(otherName.ok());
    // The first value differs from the page's label in case and in a trailing space, yet must find
    // it by name. `Q&A` would get the slug `qa` on the page, which `QA` already has, so the rule
    // must make its own label, `q-a`.
    rule(kFromShop, R"([{"type":"label","value":"r&d "},{"type":"label","value":"Q&A"}])");
    const int64_t msg = inboxMessage();
    ASSERT_TRUE(ApplyFilters(db(), kAnn, msg, from("deals@shop.example")).ok());

    const auto links = linksOf(db(), msg);
    EXPECT_NE(std::find(links.begin(), links.end(), *sameName), links.end());
    // The wildcard also catches a duplicate whose name kept the trailing space.
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM labels WHERE email = ? AND LOWER(name) LIKE 'r&d%'", {kAnn}), 1);
    EXPECT_EQ(std::find(links.begin(), links.end(), *otherName), links.end());
    EXPECT_TRUE(hasLabel(msg, "q-a"));
}

TEST_F(FilterEngine, RunsRacingToCreateTheSameLabelsAllGetLinked) {
    // Many new labels per run and runs started together, so runs meet between lookup and create.
    std::string actions = "[";
    // The raw string ends right after the `L`, so the number and the closing quote are appended to
    // it, giving values `L0` to `L29`.
    for (int i = 0; i < 30; ++i)
        actions += std::string(i ? "," : "") + R"({"type":"label","value":"L)" + std::to_string(i) + "\"}";
    actions += "]";
    rule(kFromShop, actions);
    std::vector<int64_t> msgs;
    for (int i = 0; i < 6; ++i) msgs.push_back(inboxMessage());
    // Counts one arrival per thread, so no run starts before all six are ready.
    std::latch start(static_cast<std::ptrdiff_t>(msgs.size()));
    std::vector<std::thread> runs;
    qv::sql::Pool& pool = db();
    for (int64_t m : msgs)
        runs.emplace_back([m, &start, &pool] {
            start.arrive_and_wait();
            EXPECT_TRUE(ApplyFilters(pool, kAnn, m, from("shop@x.org")).ok());
        });
    // The threads hold references to the latch and the pool, and the checks below need finished
    // runs, so all are joined first.
    for (auto& t : runs) t.join();
    // Exactly 30 shows that no label was created twice. Each message must then have 31 links, the
    // 30 labels and the inbox, so a run that lost the race to create a label still linked the
    // winner's.
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM labels WHERE email = ? AND slug LIKE 'l%'", {kAnn}), 30);
    for (int64_t m : msgs) EXPECT_EQ(linksOf(db(), m).size(), 31u) << m;
}

TEST_F(FilterEngine, LabelValueWithoutLettersUsesTheEmptySlug) {
    rule(kFromShop, R"([{"type":"label","value":"!!!"}])");
    const int64_t msg = inboxMessage();
    ASSERT_TRUE(ApplyFilters(db(), kAnn, msg, from("shop@x.org")).ok());
    auto l = qv::store::GetLabelBySlug(db(), kAnn, "");
    ASSERT_TRUE(l.ok() && l->has_value());
    EXPECT_EQ((*l)->Name, "!!!");
    EXPECT_TRUE(hasLabel(msg, ""));
}

// Each action of the page (and mark_important) on an inbox message: the local change and the
// write-back job.
TEST_F(FilterEngine, EveryActionChangesTheStoreAndQueuesWhatTheServerNeeds) {
    // `labelsAfter` is the complete set of links expected, not just the ones added, and `jobOps`
    // lists the queued operations in order.
    struct Case {
        const char* actions;
        std::vector<std::string> labelsAfter;
        bool read, starred, archived;
        std::vector<std::string> jobOps;
    };
    // `mark_starred` sets the flag without a label, while `mark_important` links the starred label
    // and leaves the flag alone. Archiving also marks the message read. Only the two moves out of
    // the inbox queue a job.
    const std::vector<Case> cases = {
        {R"([{"type":"label","value":"Receipts"}])", {"inbox", "receipts"}, false, false, false, {}},
        {R"([{"type":"mark_read"}])", {"inbox"}, true, false, false, {}},
        {R"([{"type":"mark_starred"}])", {"inbox"}, false, true, false, {}},
        {R"([{"type":"mark_important"}])", {"inbox", "starred"}, false, false, false, {}},
        {R"([{"type":"archive"}])", {}, true, false, true, {"move_to_archive"}},
        {R"([{"type":"move_to_trash"}])", {"trash"}, false, false, false, {"move_to_trash"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.actions);
        // Every case uses the same sender, so a rule left from the previous case would run again
        // on the new message, and its jobs would show up in the comparison.
        ASSERT_TRUE(db().exec("DELETE FROM filters WHERE email = ?", kAnn).ok());
        clearJobs();
        rule(kFromShop, c.actions);
        const int64_t msg = inboxMessage();
        ASSERT_TRUE(ApplyFilters(db(), kAnn, msg, from("shop@x.org")).ok());

        for (const char* slug : {"inbox", "starred", "trash", "spam", "receipts"}) {
            const bool want = std::find(c.labelsAfter.begin(), c.labelsAfter.end(), slug) != c.labelsAfter.end();
            EXPECT_EQ(hasLabel(msg, slug), want) << slug;
        }
        // The loop looks at five slugs only; the total rules out links to any other label.
        EXPECT_EQ(linksOf(db(), msg).size(), c.labelsAfter.size());
        EXPECT_EQ(flag(db(), msg, "is_read"), c.read);
        EXPECT_EQ(flag(db(), msg, "is_starred"), c.starred);
        EXPECT_EQ(flag(db(), msg, "is_archived"), c.archived);
        std::vector<Job> want;
        for (const auto& op : c.jobOps) want.push_back({kAnn, op, {msg}, false});
        EXPECT_EQ(jobs(), want);
    }
}

TEST_F(FilterEngine, ArchiveLeavesMailOutsideTheInboxAndSpamAlone) {
    rule(kFromShop, R"([{"type":"archive"}])");
    // With no inbox link there is nothing to archive, and the message is not even marked read.
    const int64_t outside = addMessage(db(), kAnn);
    ASSERT_TRUE(ApplyFilters(db(), kAnn, outside, from("shop@x.org")).ok());
    EXPECT_FALSE(flag(db(), outside, "is_read"));
    EXPECT_FALSE(flag(db(), outside, "is_archived"));

    // For a message in both inbox and spam, archiving still removes the inbox link and marks it
    // read, but it sets no archived flag and queues no move.
    const int64_t spam = inboxMessage();
    link(db(), kAnn, spam, labelID(db(), kAnn, "spam"));
    ASSERT_TRUE(ApplyFilters(db(), kAnn, spam, from("shop@x.org")).ok());
    EXPECT_FALSE(hasLabel(spam, "inbox"));
    EXPECT_TRUE(hasLabel(spam, "spam"));
    EXPECT_TRUE(flag(db(), spam, "is_read"));
    EXPECT_FALSE(flag(db(), spam, "is_archived"));
    EXPECT_TRUE(jobs().empty());
}

TEST_F(FilterEngine, ActionOrderDecidesBetweenSpamAndArchive) {
    const int64_t spamFirst = inboxMessage();
    const int64_t archiveFirst = inboxMessage();
    // Each action sees the changes of those before it. The message is already in spam when
    // `archive` runs, so it is not archived.
    const int64_t a = rule(kFromShop, R"([{"type":"label","value":"spam"},{"type":"archive"}])");
    ASSERT_TRUE(ApplyFilters(db(), kAnn, spamFirst, from("shop@x.org")).ok());
    EXPECT_FALSE(flag(db(), spamFirst, "is_archived"));
    EXPECT_TRUE(jobs().empty());

    // Left in place, this rule would also run on the second message and could label it spam before
    // the archive action under test.
    ASSERT_TRUE(qv::store::DeleteFilterForUser(db(), kAnn, a).ok());
    rule(kFromShop, R"([{"type":"archive"},{"type":"label","value":"spam"}])");
    ASSERT_TRUE(ApplyFilters(db(), kAnn, archiveFirst, from("shop@x.org")).ok());
    EXPECT_TRUE(flag(db(), archiveFirst, "is_archived"));
    EXPECT_TRUE(hasLabel(archiveFirst, "spam"));
    // The move was queued while the message was not yet in spam, and the later label does not
    // withdraw it.
    EXPECT_EQ(jobs(), (std::vector<Job>{{kAnn, "move_to_archive", {archiveFirst}, false}}));
}

TEST_F(FilterEngine, BrokenRulesAndActionsAreLoggedAndTheRestStillRuns) {
    // Capture has to start before the run, since the failures show only in the log.
    qv::testing::LogCapture logs;
    // Each rule that must not act carries an action that would leave a trace: read for the broken
    // conditions and the inactive rule, trash for the two without conditions. Those two matter
    // because an empty list could otherwise count as matching every message.
    const int64_t badConds = rule(R"({"field":"from"})", R"([{"type":"mark_read"}])");
    const int64_t badActs = rule(kFromShop, R"([{"type":7}])");
    const int64_t empty = rule("[]", R"([{"type":"move_to_trash"}])");
    const int64_t nullConds = rule("null", R"([{"type":"move_to_trash"}])");
    // The unknown action comes first, so the star shows that a failed action does not stop the
    // ones after it.
    rule(kFromShop, R"([{"type":"bounce"},{"type":"mark_starred"}])");
    rule(kFromShop, R"([{"type":"mark_read"}])", /*active=*/false);
    const int64_t msg = inboxMessage();
    ASSERT_TRUE(ApplyFilters(db(), kAnn, msg, from("shop@x.org")).ok());

    // Only the well-formed active rule acted: starred, still unread, still in the inbox.
    EXPECT_TRUE(flag(db(), msg, "is_starred"));
    EXPECT_FALSE(flag(db(), msg, "is_read"));
    EXPECT_TRUE(hasLabel(msg, "inbox"));
    EXPECT_FALSE(hasLabel(msg, "trash"));
    EXPECT_TRUE(jobs().empty());

    const auto text = logs.text();
    EXPECT_EQ(logs.count("[filters] ann@example.org: failed to parse conditions for filter " +
                         std::to_string(badConds) + ": "),
              1u)
        << text;
    EXPECT_EQ(
        logs.count("[filters] ann@example.org: failed to parse actions for filter " + std::to_string(badActs) + ": "),
        1u)
        << text;
    EXPECT_EQ(logs.count("[filters] ann@example.org: filter " + std::to_string(empty) + " has no conditions, skipped"),
              1u);
    EXPECT_EQ(
        logs.count("[filters] ann@example.org: filter " + std::to_string(nullConds) + " has no conditions, skipped"),
        1u);
    EXPECT_TRUE(logs.has("[filters] ann@example.org: action bounce failed for message " + std::to_string(msg) +
                         ": unknown action type: bounce"))
        << text;
}

TEST_F(FilterEngine, FactsAreFixedForTheWholeRun) {
    // The first rule labels the message spam; the second still sees the same facts and runs.
    rule(kFromShop, R"([{"type":"label","value":"Shop"}])");
    // This rule looks at the subject alone and ignores case, so `sale` is found in `Big SALE`
    // whatever the first rule did to the message.
    rule(R"([{"field":"subject","operator":"contains","value":"sale"}])", R"([{"type":"mark_read"}])");
    const int64_t msg = inboxMessage();
    ASSERT_TRUE(ApplyFilters(db(), kAnn, msg, from("shop@x.org", "Big SALE")).ok());
    EXPECT_TRUE(hasLabel(msg, "shop"));
    EXPECT_TRUE(flag(db(), msg, "is_read"));
}

TEST_F(FilterEngine, MissingTrashOrStarredLabelFailsOnlyThatAction) {
    qv::testing::LogCapture logs;
    ASSERT_TRUE(db().exec("DELETE FROM labels WHERE email = ? AND slug IN ('trash', 'starred')", kAnn).ok());
    rule(kFromShop, R"([{"type":"move_to_trash"},{"type":"mark_important"},{"type":"mark_read"}])");
    const int64_t msg = inboxMessage();
    ASSERT_TRUE(ApplyFilters(db(), kAnn, msg, from("shop@x.org")).ok());
    // `mark_read` is the last of the three actions, so it ran after both failures.
    EXPECT_TRUE(flag(db(), msg, "is_read"));
    EXPECT_TRUE(linksOf(db(), msg).empty());  // labels removed before the trash lookup failed
    // The trash action failed before queueing its move, so the server is not told of one that did
    // not happen.
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(logs.count("action move_to_trash failed for message " + std::to_string(msg) + ": trash label not found"),
              1u);
    EXPECT_EQ(
        logs.count("action mark_important failed for message " + std::to_string(msg) + ": starred label not found"),
        1u);
}

TEST_F(FilterEngine, InboxRunUsesStoredFactsAndCountsEveryCompletedMessage) {
    rule(
        R"([{"field":"to","operator":"contains","value":"billing@"},{"field":"body","operator":"contains","value":"paid"}])",
        R"([{"type":"label","value":"Billing"}])");
    const int64_t hit = inboxMessage(SeedMessage{}.To(R"([{"name":"B","address":"Billing@Example.org"}])"));
    // The word sits only in the HTML body and in capitals, so the match has to read that column
    // and ignore case. The recipient differs in case from its condition too.
    ASSERT_TRUE(db().exec("UPDATE messages SET body_html = '<p>Invoice PAID</p>' WHERE id = ?", hit).ok());
    const int64_t miss = inboxMessage();
    const int64_t archived = addMessage(db(), kAnn);  // not in the inbox: not examined
    auto run = RunFiltersOnInbox(db(), kAnn);
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(run->Processed, 2);
    // `Matched` counts messages whose run completed, not those a rule applied to: `miss` is
    // included although it gets no label.
    EXPECT_EQ(run->Matched, 2);
    EXPECT_TRUE(hasLabel(hit, "billing"));
    EXPECT_FALSE(hasLabel(miss, "billing"));
    EXPECT_FALSE(hasLabel(archived, "billing"));

    // An address without mail is no error; the run succeeds with nothing processed.
    auto other = RunFiltersOnInbox(db(), "nobody@example.org");
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->Processed, 0);
}

}  // namespace filters_engine_test
