/*
 * Pins the spam scorer's rule weights, reason texts and exemptions to exact values. A table feeds
 * ScoreSpam through one parameterised test body; most rows start from a quiet set of headers and
 * change what they want to see fire, so the expected score is the sum of the rules in that row.
 * The current time is passed in as kNow, which keeps the Date rule independent of the clock.
 * Separate tests cover the 80-point limit and the helpers that read domains and header words.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "mail/spam/scorer.hpp"

namespace spam_scorer_test {
namespace {

using namespace qv::mail::spam;
using Reasons = std::vector<std::string>;

// Fixed "now" for the Date rule: Fri, 15 Mar 2024 12:00:00 UTC.
const qv::Time kNow = qv::unixSeconds(1710504000);

// Headers of a clean message; each case changes what it tests.
HeaderMap clean() {
    // These headers keep the presence and format rules quiet: the date is one hour before kNow and
    // the multipart type names its boundary. Without them the EmptyHeaderMap row reaches 50, from
    // 30 for the Message-ID, 15 for the Date and 5 for To; a missing Content-Type costs nothing. A
    // change here shifts the baseline of nearly the whole table.
    return {{"message-id", "<1@example.org>"},
            {"date", "Fri, 15 Mar 2024 11:00:00 +0000"},
            {"to", "u@example.org"},
            {"content-type", "multipart/alternative; boundary=\"b\""}};
}

// One table row, filled by position, so the member order must match the rows below. A new member
// belongs at the end, otherwise the values after it land in the wrong place.
struct ScoreCase {
    const char* name;
    HeaderMap headers;
    std::string sender = "ann@sender.test";
    std::string subject = "hello";
    bool inJunk = false;
    std::vector<std::string> flags;
    std::string ownDomain;
    // The total is not capped at 100: a status score of 25.0 gives 130.
    int score;
    bool spam;
    Reasons reasons;
};

// Takes the base by value, so a row edits its own copy, and an existing header is replaced. It
// cannot remove a header; a row that wants one missing gives it an empty value, as
// ScoreAndMissingID does for message-id and so gets 60 + 30 = 90.
HeaderMap with(std::initializer_list<std::pair<const std::string, std::string>> extra, HeaderMap base = clean()) {
    for (const auto& [k, v] : extra) base[k] = v;
    return base;
}

class ScoreTable : public ::testing::TestWithParam<ScoreCase> {};

// The upstream scores count in steps, not in proportion. X-Spam-Status with Yes gives 80 when its
// score is 1.0 or absent, 100 at 12.3 and 130 at 25.0, while No gives 0 even with score=40.0.
// X-Spam-Score gives nothing at 5, 30 at 5.1, 60 at 16 and 100 at 31; text that is not a number
// adds nothing.
TEST_P(ScoreTable, AddsRuleWeightsInOrder) {
    const auto& c = GetParam();
    // The own-domain exemption must win over the other rules: OwnDomainExempt combines a spam
    // flag, the junk folder, $Junk and a keyword subject, yet ends at 0 with a single reason. The
    // comparison ignores case but needs the whole domain, so mail.example.org is not exempt for
    // example.org.
    const SpamResult r = ScoreSpam(c.headers, c.sender, c.subject, c.inJunk, c.flags, c.ownDomain, kNow);
    // For the Date rule, 14 Feb 12:00 is 30 days or 720h before kNow and still passes; 13 Feb is
    // 744h before it and costs 10.
    EXPECT_EQ(r.score, c.score);
    EXPECT_EQ(r.isSpam, c.spam);
    // Compared as an ordered list, so moving a rule inside the scorer breaks rows whose totals
    // still agree. The status reason keeps the first 60 bytes of the header value: 21 up to and
    // including tests= and then 39 of the 53 letters.
    EXPECT_EQ(r.reasons, c.reasons);
}

// GoogleTest needs these names to be unique and made of letters, digits or underscores, so a row
// name cannot hold blanks or dashes.
std::string caseName(const ::testing::TestParamInfo<ScoreCase>& info) { return info.param.name; }
// Printed by its name, so the case's CTest name stays the same from build to build.
void PrintTo(const ScoreCase& c, std::ostream* os) { *os << c.name; }

// Authentication results add up across mechanisms but not within one: spf=fail, dkim=fail and
// dkim=neutral give 55 and two reasons, because the hard failure hides the neutral one. A Reply-To
// on a subdomain of the sender's domain is no mismatch.
INSTANTIATE_TEST_SUITE_P(
    Rules, ScoreTable,
    ::testing::Values(
        ScoreCase{"EmptyHeaderMap",
                  {},
                  "ann@sender.test",
                  "hi",
                  false,
                  {},
                  "",
                  50,
                  false,
                  {"Missing Message-ID", "Missing Date", "Empty To header"}},
        ScoreCase{"Clean", clean(), "ann@sender.test", "hello", false, {}, "", 0, false, {}},
        ScoreCase{"StatusYesScore12",
                  with({{"x-spam-status", "Yes, score=12.3 required=5.0"}}),
                  "ann@sender.test",
                  "hello",
                  false,
                  {},
                  "",
                  100,
                  true,
                  {"X-Spam-Status: Yes, score=12.3 required=5.0"}},
        ScoreCase{"StatusYesScore25",
                  with({{"x-spam-status", "Yes, score=25.0 required=5.0"}}),
                  "ann@sender.test",
                  "hello",
                  false,
                  {},
                  "",
                  130,
                  true,
                  {"X-Spam-Status: Yes, score=25.0 required=5.0"}},
        ScoreCase{"StatusYesNoScore",
                  with({{"x-spam-status", "YES"}}),
                  "ann@sender.test",
                  "hello",
                  false,
                  {},
                  "",
                  80,
                  true,
                  {"X-Spam-Status: YES"}},
        ScoreCase{"StatusNo",
                  with({{"x-spam-status", "No, score=40.0"}}),
                  "ann@sender.test",
                  "hello",
                  false,
                  {},
                  "",
                  0,
                  false,
                  {}},
        ScoreCase{"StatusReasonCutAt60Bytes",
                  with({{"x-spam-status", "Yes, score=1.0 tests=" + std::string(53, 'A')}}),
                  "ann@sender.test",
                  "hello",
                  false,
                  {},
                  "",
                  80,
                  true,
                  {"X-Spam-Status: Yes, score=1.0 tests=" + std::string(39, 'A')}},
        ScoreCase{"Score5", with({{"x-spam-score", "5"}}), "ann@sender.test", "hello", false, {}, "", 0, false, {}},
        ScoreCase{"Score5Point1",
                  with({{"x-spam-score", " 5.1 (+)"}}),
                  "ann@sender.test",
                  "hello",
                  false,
                  {},
                  "",
                  30,
                  false,
                  {"X-Spam-Score: 5.1"}},
        ScoreCase{"Score16",
                  with({{"x-spam-score", "16"}}),
                  "ann@sender.test",
                  "hello",
                  false,
                  {},
                  "",
                  60,
                  false,
                  {"X-Spam-Score: 16.0"}},
        ScoreCase{"Score31",
                  with({{"x-spam-score", "31"}}),
                  "ann@sender.test",
                  "hello",
                  false,
                  {},
                  "",
                  100,
                  true,
                  {"X-Spam-Score: 31.0"}},
        ScoreCase{"ScoreNotANumber",
                  with({{"x-spam-score", "high"}}),
                  "ann@sender.test",
                  "hello",
                  false,
                  {},
                  "",
                  0,
                  false,
                  {}},
        ScoreCase{"FlagYesAnyCase",
                  with({{"x-spam-flag", "yEs"}}),
                  "ann@sender.test",
                  "hello",
                  false,
                  {},
                  "",
                  100,
                  true,
                  {"X-Spam-Flag: YES"}},
        ScoreCase{"AuthSoftfailNeutralFail",
                  with({{"authentication-results", "mx; SPF=softfail smtp.mailfrom=x; dkim = neutral; dmarc=fail"}}),
                  "ann@sender.test",
                  "hello",
                  false,
                  {},
                  "",
                  35,
                  false,
                  {"SPF: softfail", "DKIM: neutral", "DMARC: fail"}},
        ScoreCase{"AuthFailBeatsSoft",
                  with({{"authentication-results", "mx; spf=fail; dkim=fail; dkim=neutral"}}),
                  "ann@sender.test",
                  "hello",
                  false,
                  {},
                  "",
                  55,
                  false,
                  {"SPF: fail", "DKIM: fail"}},
        ScoreCase{"ReceivedSPF",
                  with({{"received-spf", "Fail (mx: domain does not designate)"}}),
                  "ann@sender.test",
                  "hello",
                  false,
                  {},
                  "",
                  25,
                  false,
                  {"Received-SPF: fail"}},
        ScoreCase{"ReceivedSPFSoft",
                  with({{"received-spf", "SoftFail"}}),
                  "ann@sender.test",
                  "hello",
                  false,
                  {},
                  "",
                  5,
                  false,
                  {"Received-SPF: softfail"}},
        ScoreCase{"ReplyToElsewhere",
                  with({{"reply-to", "Desk <desk@Other.example>"}}),
                  "Ann <ann@sender.test>",
                  "hello",
                  false,
                  {},
                  "",
                  20,
                  false,
                  {"From/Reply-To domain mismatch: sender.test vs other.example"}},
        ScoreCase{"ReplyToSubdomain",
                  with({{"reply-to", "desk@mail.sender.test"}}),
                  "ann@sender.test",
                  "hello",
                  false,
                  {},
                  "",
                  0,
                  false,
                  {}},
        ScoreCase{"PhpAndMailer",
                  with({{"x-php-originating-script", "1:mail.php"}, {"x-mailer", "The Bat! (v9)"}}),
                  "ann@sender.test",
                  "hello",
                  false,
                  {},
                  "",
                  25,
                  false,
                  {"X-PHP-Originating-Script header present", "Suspicious X-Mailer: The Bat! (v9)"}},
        ScoreCase{"CapsAndPunctuation",
                  clean(),
                  "ann@sender.test",
                  "ABCDEFGHIJKLM!!!",
                  false,
                  {},
                  "",
                  20,
                  false,
                  {"Subject mostly ALL CAPS", "Excessive punctuation in subject"}},
        // Ten capitals are too few letters; 18 capitals of 30 letters are exactly 60 %.
        ScoreCase{"CapsTenLetters", clean(), "ann@sender.test", "ABCDEFGHIJ 123", false, {}, "", 0, false, {}},
        ScoreCase{"CapsSixtyPercent",
                  clean(),
                  "ann@sender.test",
                  "ABCDEFabcd ABCDEFGHIJKLabcdefgh",
                  false,
                  {},
                  "",
                  0,
                  false,
                  {}},
        ScoreCase{"KeywordFirstInListOrder",
                  clean(),
                  "ann@sender.test",
                  "Win the LOTTERY with Viagra",
                  false,
                  {},
                  "",
                  15,
                  false,
                  {"Spam keyword in subject: \"viagra\""}},
        ScoreCase{"KeywordInsideWord",
                  clean(),
                  "ann@sender.test",
                  "princess",
                  false,
                  {},
                  "",
                  15,
                  false,
                  {"Spam keyword in subject: \"prince\""}},
        ScoreCase{
            "BlankTo", with({{"to", "  "}}), "ann@sender.test", "hello", false, {}, "", 5, false, {"Empty To header"}},
        ScoreCase{"DateTwoDaysAhead",
                  with({{"date", "Sun, 17 Mar 2024 12:00:00 +0000"}}),
                  "ann@sender.test",
                  "hello",
                  false,
                  {},
                  "",
                  0,
                  false,
                  {}},
        ScoreCase{"Date31DaysBack",
                  with({{"date", "Tue, 13 Feb 2024 12:00:00 +0000"}}),
                  "ann@sender.test",
                  "hello",
                  false,
                  {},
                  "",
                  10,
                  false,
                  {"Date header far from current: 744h"}},
        ScoreCase{"DateExactly720h",
                  with({{"date", "14 Feb 2024 12:00:00 GMT"}}),
                  "ann@sender.test",
                  "hello",
                  false,
                  {},
                  "",
                  0,
                  false,
                  {}},
        ScoreCase{"MultipartWithoutBoundary",
                  with({{"content-type", "multipart/mixed"}}),
                  "ann@sender.test",
                  "hello",
                  false,
                  {},
                  "",
                  5,
                  false,
                  {"Malformed Content-Type (multipart without boundary)"}},
        ScoreCase{"JunkFolderClean",
                  clean(),
                  "ann@sender.test",
                  "hello",
                  true,
                  {},
                  "",
                  80,
                  true,
                  {"In Junk/Spam IMAP folder"}},
        // Keywords arrive lower-cased from IMAP; counted once.
        ScoreCase{"JunkFlagAnyCase",
                  clean(),
                  "ann@sender.test",
                  "hello",
                  false,
                  {"\\Seen", "$junk", "$Junk"},
                  "",
                  25,
                  false,
                  {"$Junk IMAP flag set"}},
        ScoreCase{"OwnDomainExempt",
                  with({{"x-spam-flag", "YES"}}),
                  "Me <me@Example.ORG>",
                  "VIAGRA!!!",
                  true,
                  {"$Junk"},
                  "EXAMPLE.org",
                  0,
                  false,
                  {"Own domain \u2014 exempt from spam scoring"}},
        ScoreCase{"OwnSubdomainNotExempt",
                  with({{"x-spam-flag", "YES"}}),
                  "me@mail.example.org",
                  "hello",
                  false,
                  {},
                  "example.org",
                  100,
                  true,
                  {"X-Spam-Flag: YES"}},
        ScoreCase{"ScoreAndMissingID",
                  with({{"x-spam-score", "16"}, {"message-id", ""}}),
                  "ann@sender.test",
                  "hello",
                  false,
                  {},
                  "",
                  90,
                  true,
                  {"X-Spam-Score: 16.0", "Missing Message-ID"}}),
    caseName);

TEST(SpamScorer, SpamFromEighty) {
    // Every weight is a multiple of 5, so 75 is the highest total that is not spam.
    HeaderMap h = with({{"x-spam-score", "6"}, {"authentication-results", "spf=fail; dmarc=fail"}});
    // X-Spam-Score 6 gives 30 and the two authentication failures give 45 together, which makes
    // 75.
    auto r = ScoreSpam(h, "a@b.example", "x", false, {}, "", kNow);
    EXPECT_EQ(r.score, 75);
    EXPECT_FALSE(r.isSpam);
    // Received-SPF is scored separately, although Authentication-Results already reported an SPF
    // failure. Its softfail adds 5 and lands exactly on 80, which shows that the limit itself
    // counts as spam.
    h["received-spf"] = "softfail";
    r = ScoreSpam(h, "a@b.example", "x", false, {}, "", kNow);
    EXPECT_EQ(r.score, 80);
    EXPECT_TRUE(r.isSpam);
}

struct DomainCase {
    const char* address;
    const char* domain;
};

TEST(SpamScorer, ExtractDomain) {
    for (const DomainCase& c : std::initializer_list<DomainCase>{
             {"", ""},
             {"no-at-sign", ""},
             {"Ann <Ann@Mail.Example.ORG>", "mail.example.org"},
             {"a@b@c.example ", "c.example"},
             {"\"x <y>\" <z@w.example>", "w.example"},
             {"<unclosed@x.example", "x.example"},
         }) {
        EXPECT_EQ(extractDomain(c.address), c.domain) << c.address;
    }
}

TEST(SpamScorer, TldAndContainsWord) {
    // The last two labels are kept by count, so this gives co.uk and not example.co.uk. A name
    // with a single label comes back whole.
    EXPECT_EQ(tld("mail.example.co.uk"), "co.uk");
    EXPECT_EQ(tld("example.org"), "example.org");
    EXPECT_EQ(tld("localhost"), "localhost");
    // Letter case and blanks around the equals sign do not matter.
    EXPECT_TRUE(containsWord("SPF  =  SoftFail", "spf", "softfail"));
    // The value must match as a whole word; otherwise a soft failure would also be scored as a
    // hard one.
    EXPECT_FALSE(containsWord("spf=softfail", "spf", "fail"));
    // A hit with another value does not end the search: header.spf=pass is passed over and the
    // later spf=fail is found.
    EXPECT_TRUE(containsWord("header.spf=pass; spf=fail", "spf", "fail"));
    EXPECT_FALSE(containsWord("spf: fail", "spf", "fail"));
}

}  // namespace

}  // namespace spam_scorer_test
