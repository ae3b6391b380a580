/*
 * Runs spam handling against a real mail store and checks what it leaves there: the stored
 * verdict, the inbox and spam labels, and the archived flag. Messages are scored first during
 * sync, from the envelope or a fetched header block, and may be scored again from raw headers.
 * Both paths respect allow rules, and a rescore also respects the user's own classification. Pure
 * helpers for allow patterns and the account's domain are tested without the database. The sync
 * path reads the wall clock, so dates here are either relative to now or very old, or the check
 * tolerates the Date rule.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "mail/imap/types.hpp"
#include "mail/spam_outcome/outcome.hpp"
#include "store/mail/filter_rules.hpp"
#include "store/mail/spam_verdicts.hpp"
#include "support/log_capture.hpp"
#include "unit/store/mail_seed.hpp"

namespace spam_outcome_test {

using namespace qv::mail::spam;
using namespace qv::storetest;
namespace imap = qv::mail::imap;

// The domain matters as well as the address: senders at example.org are exempt as the account's
// own, so other tests use different sender domains.
const std::string kAnn = "ann@example.org";

class SpamOutcome : public MailStoreTest {
protected:
    void SetUp() override { addAccount(db(), kAnn); }

    // Starts the message in the inbox, so that a test can tell whether the outcome took it out.
    int64_t inboxMessage() {
        const int64_t id = addMessage(db(), kAnn);
        link(db(), kAnn, id, labelID(db(), kAnn, "inbox"));
        return id;
    }
    bool has(int64_t msg, const std::string& slug) {
        const auto links = linksOf(db(), msg);
        return std::find(links.begin(), links.end(), labelID(db(), kAnn, slug)) != links.end();
    }
    // An ASSERT in a helper leaves the helper, not the calling test; the test goes on with the
    // failure recorded.
    void rule(const std::string& name, bool active = true, const std::string& conditions = "[]") {
        ASSERT_TRUE(qv::store::CreateFilter(db(), kAnn, name, active, conditions, "[]", 0).ok());
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A missing row
    // fails the test and gives a default score, so the optional is never read while empty.
    qv::store::SpamScore verdict(int64_t msg) {
        auto s = qv::store::GetSpamScore(db(), kAnn, msg);
        EXPECT_TRUE(s.ok() && s->has_value());
        return s.ok() && s->has_value() ? **s : qv::store::SpamScore{};
    }
    // Parsing with exceptions off turns bad text into a non-array value. That and the stored text
    // null both give an empty list.
    static std::vector<std::string> reasons(const qv::store::SpamScore& s) {
        auto j = nlohmann::json::parse(s.Reasons, nullptr, false);
        return j.is_array() ? j.get<std::vector<std::string>>() : std::vector<std::string>{};
    }
    // A clean envelope: Message-ID, a current date and a recipient.
    static imap::FetchedMessage clean() {
        // The header block stays empty, so scoring falls back to the envelope. The date is taken
        // from the clock because scoreSpamDuringSync has no parameter for the current time.
        imap::FetchedMessage m;
        m.hasEnvelope = true;
        m.envelope.messageID = "<1@shop.example>";
        m.envelope.date = qv::fromSystem(std::chrono::system_clock::now());
        m.envelope.to = {{"", "ann", "example.org"}};
        return m;
    }
};

TEST_F(SpamOutcome, ThresholdsDecideLabelInboxAndArchive) {
    struct Case {
        int score;
        bool verdict;
        bool spamLabel, inbox, archived;
    };
    // The rows sit on both sides of the two limits. From 50 the message gets the spam label and
    // leaves the inbox; from 80 it is archived too. 49 and 79 show that neither step happens a
    // point early.
    for (const Case& c : std::vector<Case>{{0, false, false, true, false},
                                           {49, false, false, true, false},
                                           {50, false, true, false, false},
                                           {79, false, true, false, false},
                                           {80, true, true, false, true},
                                           {130, true, true, false, true}}) {
        SCOPED_TRACE(c.score);
        // A new message for each row, since labels and the archived flag left by one score would
        // hide the effect of the next.
        const int64_t msg = inboxMessage();
        applySpamOutcome(db(), kAnn, msg, c.score, c.verdict);
        EXPECT_EQ(has(msg, "spam"), c.spamLabel);
        EXPECT_EQ(has(msg, "inbox"), c.inbox);
        EXPECT_EQ(flag(db(), msg, "is_archived"), c.archived);
    }
}

TEST_F(SpamOutcome, WithoutASpamLabelTheMessageStillLeavesTheInbox) {
    ASSERT_TRUE(db().exec("DELETE FROM labels WHERE email = ? AND slug = 'spam'", kAnn).ok());
    const int64_t msg = inboxMessage();
    applySpamOutcome(db(), kAnn, msg, 90, true);
    // The label row is gone, so the links are checked directly: an empty list means the inbox link
    // was removed and nothing replaced it.
    EXPECT_TRUE(linksOf(db(), msg).empty());
    EXPECT_TRUE(flag(db(), msg, "is_archived"));
}

TEST_F(SpamOutcome, EnvelopeScoringStoresTheVerdictAndMovesTheMessage) {
    // No envelope: Missing Message-ID, Missing Date and Empty To give 50, spam label, no archive.
    const int64_t bare = inboxMessage();
    // The null message stands for a fetch without an envelope; the three missing fields cost 30,
    // 15 and 5.
    scoreSpamDuringSync(db(), kAnn, bare, "INBOX", "x@shop.example", "hello", nullptr);
    auto v = verdict(bare);
    EXPECT_EQ(v.Score, 50);
    EXPECT_FALSE(v.IsSpam);
    EXPECT_EQ(reasons(v), (std::vector<std::string>{"Missing Message-ID", "Missing Date", "Empty To header"}));
    EXPECT_TRUE(has(bare, "spam"));
    EXPECT_FALSE(has(bare, "inbox"));
    EXPECT_FALSE(flag(db(), bare, "is_archived"));

    // A clean envelope scores nothing and nothing moves; reasons stored as null.
    const int64_t ok = inboxMessage();
    imap::FetchedMessage m = clean();
    scoreSpamDuringSync(db(), kAnn, ok, "INBOX", "x@shop.example", "hello", &m);
    v = verdict(ok);
    EXPECT_EQ(v.Score, 0);
    EXPECT_EQ(v.Reasons, "null");
    EXPECT_TRUE(has(ok, "inbox"));

    // The $Junk flag and an old date are read from the fetched message: 25 + 10.
    const int64_t flagged = inboxMessage();
    m = clean();
    m.flags = {"$Junk"};
    // 40 days are 960 hours, past the 720-hour limit of the Date rule. The total of 35 stays below
    // 50, so it would not move the message.
    m.envelope.date = qv::fromSystem(std::chrono::system_clock::now() - std::chrono::hours(24 * 40));
    scoreSpamDuringSync(db(), kAnn, flagged, "INBOX", "x@shop.example", "hello", &m);
    v = verdict(flagged);
    EXPECT_EQ(v.Score, 35);
    // Stops here if the count is wrong, because the next checks index into the list. The hour
    // count in the first reason is left out of the comparison since it depends on the clock.
    ASSERT_EQ(reasons(v).size(), 2u);
    EXPECT_TRUE(reasons(v)[0].starts_with("Date header far from current: ")) << reasons(v)[0];
    EXPECT_EQ(reasons(v)[1], "$Junk IMAP flag set");
}

TEST_F(SpamOutcome, AFetchedHeaderBlockIsScoredInsteadOfTheEnvelope) {
    // The upstream flag only the header block carries makes the message spam at ingest.
    const int64_t flagged = inboxMessage();
    imap::FetchedMessage m = clean();
    // The envelope in m is still clean, so the spam verdict can come only from this block. Its old
    // date fires as well, which is why the flag's reason is searched for and not expected at a
    // fixed place.
    m.header = "Message-ID: <1@x>\r\nDate: " + std::string("Mon, 02 Jan 2006 15:04:05 +0000") +
               "\r\nTo: ann@example.org\r\nX-Spam-Flag: YES\r\n\r\n";
    scoreSpamDuringSync(db(), kAnn, flagged, "INBOX", "x@shop.example", "hello", &m);
    auto v = verdict(flagged);
    EXPECT_TRUE(v.IsSpam);
    const auto why = reasons(v);
    EXPECT_NE(std::find(why.begin(), why.end(), "X-Spam-Flag: YES"), why.end());
    EXPECT_TRUE(has(flagged, "spam"));
    EXPECT_FALSE(has(flagged, "inbox"));
    EXPECT_TRUE(flag(db(), flagged, "is_archived"));

    // A header block without a verdict scores what it holds: not spam here.
    const int64_t plain = inboxMessage();
    m.header = "Message-ID: <2@x>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nTo: ann@example.org\r\n\r\n";
    scoreSpamDuringSync(db(), kAnn, plain, "INBOX", "x@shop.example", "hello", &m);
    EXPECT_FALSE(verdict(plain).IsSpam);
    // The Date rule may add 10 here, depending on when the test runs. The check is therefore
    // against 50, the limit for the spam label, and not against an exact score.
    EXPECT_LT(verdict(plain).Score, 50);
    EXPECT_TRUE(has(plain, "inbox"));
}

TEST_F(SpamOutcome, JunkFolderMessagesAreArchivedUnlessFromTheOwnDomain) {
    const int64_t junk = addMessage(db(), kAnn);
    imap::FetchedMessage m = clean();
    // The folder name alone gives 80, enough for both the label and the archive.
    scoreSpamDuringSync(db(), kAnn, junk, "INBOX.Junk", "x@shop.example", "hello", &m);
    auto v = verdict(junk);
    EXPECT_EQ(v.Score, 80);
    EXPECT_TRUE(v.IsSpam);
    EXPECT_TRUE(v.InJunkFolder);
    EXPECT_TRUE(has(junk, "spam"));
    EXPECT_TRUE(flag(db(), junk, "is_archived"));

    const int64_t own = addMessage(db(), kAnn);
    // The sender's domain equals the account's apart from case, so the exemption overrides the 80
    // points for the folder.
    scoreSpamDuringSync(db(), kAnn, own, "Junk", "colleague@Example.org", "hello", &m);
    v = verdict(own);
    EXPECT_EQ(v.Score, 0);
    EXPECT_FALSE(has(own, "spam"));
    EXPECT_FALSE(flag(db(), own, "is_archived"));
}

TEST(SpamAllowPattern, DomainsMatchAtALabelBoundaryOnly) {
    struct Case {
        const char* pattern;
        const char* sender;
        bool allowed;
    };
    // A pattern with a local part must equal the whole address, while a bare domain, or one with a
    // leading @, also covers its subdomains. evila.com ends in a.com but has no dot before it, so
    // it is refused. Blank patterns and a lone @ match nobody; otherwise such a rule would exempt
    // all senders.
    for (const Case& c : std::vector<Case>{
             {"a.com", "x@a.com", true},
             {"a.com", "x@mail.a.com", true},
             {"A.COM", "X@Mail.A.com", true},
             {"@a.com", "x@a.com", true},
             {"a.com", "x@evila.com", false},
             {"a.com", "x@a.com.evil.net", false},
             {"a.com", "a.com@evil.net", false},
             {"a.com", "xa.com", false},
             {"bob@a.com", "Bob@A.com", true},
             {"bob@a.com", "alice@a.com", false},
             {"bob@a.com", "xbob@a.com", false},
             {"ob@a.com", "bob@a.com", false},
             {"", "x@a.com", false},
             {"   ", "x@a.com", false},
             {"@", "x@a.com", false},
             {"a.com", "", false},
         }) {
        EXPECT_EQ(allowPatternMatches(c.pattern, c.sender), c.allowed) << c.pattern << " / " << c.sender;
    }
}

TEST_F(SpamOutcome, AllowRulesAndFromEqualsConditionsExemptSenders) {
    // The name itself carries the pattern after the prefix Allow: and the conditions may stay
    // empty.
    rule("Allow: partner.example");
    rule("Allow: ");                               // empty pattern: allows nobody
    rule("Allow: off.example", /*active=*/false);  // inactive: allows nobody
    rule("allow: lower.example");                  // not the prefix
    // This name lacks the prefix, so the exemption comes from the condition, which needs the
    // operator equals. The address is compared without regard to case.
    rule("Allowed Senders", true, R"([{"field":"from","operator":"equals","value":"Friend@Mail.example"}])");
    rule("Watch", true, R"([{"field":"from","operator":"contains","value":"contains@mail.example"}])");
    // The condition is a number, not an object. It must be passed over without an error, so that
    // the other rules still work.
    rule("Broken", true, "[1]");

    EXPECT_TRUE(senderAllowedByFilter(db(), kAnn, "news@partner.example"));
    EXPECT_TRUE(senderAllowedByFilter(db(), kAnn, "news@eu.partner.example"));
    EXPECT_FALSE(senderAllowedByFilter(db(), kAnn, "news@notpartner.example"));
    EXPECT_FALSE(senderAllowedByFilter(db(), kAnn, "x@off.example"));
    EXPECT_FALSE(senderAllowedByFilter(db(), kAnn, "x@lower.example"));
    EXPECT_TRUE(senderAllowedByFilter(db(), kAnn, "friend@mail.example"));
    EXPECT_FALSE(senderAllowedByFilter(db(), kAnn, "contains@mail.example"));
    EXPECT_FALSE(senderAllowedByFilter(db(), kAnn, "anyone@else.example"));
    EXPECT_FALSE(senderAllowedByFilter(db(), kAnn, ""));
    // Rules belong to an account: the same sender is not exempt for another address.
    EXPECT_FALSE(senderAllowedByFilter(db(), "nobody@example.org", "news@partner.example"));
}

TEST_F(SpamOutcome, AllowedSenderIsExemptAtIngestAndNotRescored) {
    rule("Allow: partner.example");
    const int64_t msg = addMessage(db(), kAnn);
    link(db(), kAnn, msg, labelID(db(), kAnn, "inbox"));
    // Without the rule, the junk folder alone would give 80. The exemption comes before scoring,
    // so even the folder is stored as not junk.
    scoreSpamDuringSync(db(), kAnn, msg, "Junk", "news@partner.example", "VIAGRA!!!", nullptr);
    auto v = verdict(msg);
    EXPECT_EQ(v.Score, 0);
    EXPECT_FALSE(v.IsSpam);
    EXPECT_FALSE(v.InJunkFolder);
    EXPECT_EQ(reasons(v), (std::vector<std::string>{"Allow filter (from equals) — exempt"}));
    EXPECT_TRUE(has(msg, "inbox"));

    // The rescore has to check the allow rules as well; otherwise this flag would add 100 and take
    // the message out of the inbox.
    rescoreSpamFromRawHeaders(db(), kAnn, msg, "INBOX", "news@partner.example", "x", "X-Spam-Flag: YES\r\n\r\n");
    EXPECT_EQ(verdict(msg).Score, 0);
    EXPECT_TRUE(has(msg, "inbox"));
}

TEST_F(SpamOutcome, RescoreOverwritesTheVerdictButNeverUndoesTheOutcome) {
    const int64_t msg = inboxMessage();
    applySpamOutcome(db(), kAnn, msg, 60, false);
    // Together with the call above, this sets up what an earlier scoring at 60 leaves behind: the
    // label moved and a stored row to overwrite.
    ASSERT_TRUE(qv::store::UpsertSpamScore(db(), kAnn, msg, 60, false, {"x"}, false).ok());
    const std::string raw = "Message-ID: <1@x>\r\nDate: " + std::string("Mon, 02 Jan 2006 15:04:05 +0000") +
                            "\r\nTo: ann@example.org\r\n\r\nbody";
    rescoreSpamFromRawHeaders(db(), kAnn, msg, "INBOX", "x@shop.example", "hello", raw);
    auto v = verdict(msg);
    EXPECT_EQ(v.Score, 10);  // only the old date fires
    // The new score of 10 is below 50, yet the labels stay as they were. A rescore can move a
    // message out of the inbox but does not bring it back.
    EXPECT_TRUE(has(msg, "spam"));
    EXPECT_FALSE(has(msg, "inbox"));

    // From the real headers a spam flag archives.
    const int64_t hot = inboxMessage();
    // Bare line feeds are accepted as line ends here, not just CRLF.
    rescoreSpamFromRawHeaders(db(), kAnn, hot, "INBOX", "x@shop.example", "hello", "X-Spam-Flag: yes\n\n");
    EXPECT_TRUE(verdict(hot).IsSpam);
    EXPECT_TRUE(flag(db(), hot, "is_archived"));
}

TEST_F(SpamOutcome, UsersClassificationOutranksTheRescore) {
    const int64_t msg = inboxMessage();
    // This record of the user's choice is what the rescore must find. The reset then leaves a
    // stored score of 0, so a write by the rescore would show up in the checks below.
    ASSERT_TRUE(qv::store::AddSpamLearning(db(), kAnn, msg, "ham", "user").ok());
    ASSERT_TRUE(qv::store::ResetSpamScore(db(), kAnn, msg).ok());
    rescoreSpamFromRawHeaders(db(), kAnn, msg, "INBOX", "x@shop.example", "hello", "X-Spam-Flag: YES\n\n");
    auto v = verdict(msg);
    EXPECT_EQ(v.Score, 0);
    EXPECT_FALSE(v.IsSpam);
    EXPECT_TRUE(has(msg, "inbox"));
    EXPECT_FALSE(flag(db(), msg, "is_archived"));
}

TEST(SpamOwnDomain, OnlyOneAtSignCounts) {
    EXPECT_EQ(ownDomain("ann@example.org"), "example.org");
    // Stricter than extractDomain, which takes the part after the last @. An account address with
    // two gives an empty domain here, not example.org.
    EXPECT_EQ(ownDomain("a@b@example.org"), "");
    EXPECT_EQ(ownDomain("nobody"), "");
}

}  // namespace spam_outcome_test
