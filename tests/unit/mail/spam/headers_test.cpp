/*
 * Checks how raw header text becomes a map of lower-cased names to values, and which folder names
 * count as junk. Parsing is tested on whole blocks because a line's meaning depends on the header
 * before it.
 */
#include <gtest/gtest.h>

#include "mail/spam/scorer.hpp"

namespace spam_headers_test {
namespace {

using namespace qv::mail::spam;

TEST(ParseHeadersFromRaw, LastRepeatWinsAndFoldsJoinWithOneSpace) {
    // The subject is built from three lines, trimmed and joined by single blanks; the doubled
    // carriage return is dropped too.
    const HeaderMap h = ParseHeadersFromRaw(
        "Authentication-Results: mx; spf=fail\r\n"
        "Subject:   Quarterly\r\n"
        "\t  report   \r\n"
        "  for March\r\r\n"
        "AUTHENTICATION-RESULTS : mx; spf=pass\r\n"
        "no colon here\r\n"
        " continues subject? no: the last header is current\r\n"
        "\r\n"
        "X-After-Body: ignored\r\n");
    // A line without a colon is skipped and leaves the current header unchanged, so the next
    // folded line still extends this one.
    EXPECT_EQ(h.at("authentication-results"), "mx; spf=pass continues subject? no: the last header is current");
    EXPECT_EQ(h.at("subject"), "Quarterly report for March");
    EXPECT_EQ(h.count("x-after-body"), 0u);
    EXPECT_EQ(h.size(), 2u);
}

TEST(ParseHeadersFromRaw, EdgeInputs) {
    EXPECT_TRUE(ParseHeadersFromRaw("").empty());
    EXPECT_TRUE(ParseHeadersFromRaw("\r\nSubject: after the blank line").empty());
    // A leading folded line has no header to continue: it is read as a header line itself.
    const HeaderMap h = ParseHeadersFromRaw(" X-Odd: 1\nTo:\nDate: Mon, 1 Jan 2024 00:00:00 +0000");
    EXPECT_EQ(h.at("x-odd"), "1");
    EXPECT_EQ(h.at("to"), "");
    EXPECT_EQ(h.at("date"), "Mon, 1 Jan 2024 00:00:00 +0000");
}

TEST(IsJunkFolder, NamesAndSeparators) {
    struct Case {
        const char* name;
        bool junk;
    };
    // Spam must be a whole path part: Archive/Spam matches, while MySpam and Spam Reports do not.
    for (const Case& c : std::initializer_list<Case>{
             {"Junk", true},
             {"INBOX.Junk", true},
             {"Junk E-mail", true},
             {"[Gmail]/Spam", true},
             {"Archive/Spam", true},
             {"Correo no deseado", true},
             {"Bulk Mail", true},
             {"Spam Reports", false},
             {"MySpam", false},
             {"INBOX", false},
             {"", false},
         }) {
        EXPECT_EQ(IsJunkFolder(c.name), c.junk) << c.name;
    }
}

}  // namespace

}  // namespace spam_headers_test
