/*
 * Checks the mail Date parser from both sides: texts it must accept, compared after conversion to
 * UTC, and texts for which it must return no value. The accepted forms are compared as RFC 3339
 * strings, so a wrong offset shows up directly.
 */
#include <gtest/gtest.h>

#include "mail/spam/mail_date.hpp"

namespace spam_mail_date_test {
namespace {

TEST(ParseMailDate, AcceptedForms) {
    struct Case {
        const char* text;
        const char* utc;
    };
    // The zone is subtracted to reach UTC: 09:30 at -0230 becomes 12:00. Weekday and seconds may
    // be absent, and the two-digit year 99 is read as 1999.
    for (const Case& c : std::initializer_list<Case>{
             {"Fri, 15 Mar 2024 12:00:00 +0000", "2024-03-15T12:00:00Z"},
             {"15 Mar 2024 12:00:00 +0100", "2024-03-15T11:00:00Z"},
             {"Fri, 5 Jan 2024 09:30 -0230", "2024-01-05T12:00:00Z"},
             {"Fri, 15 Mar 2024 12:00:00 GMT", "2024-03-15T12:00:00Z"},
             {"Fri, 15 Mar 2024 07:00:00 EST", "2024-03-15T12:00:00Z"},
             {"Fri, 15 Mar 2024 12:00:00 +0000 (UTC)", "2024-03-15T12:00:00Z"},
             {"fri,15 mar 99 12:00:00 +0000", "1999-03-15T12:00:00Z"},
             {"  Thu, 29 Feb 2024 23:59:59 +0000  ", "2024-02-29T23:59:59Z"},
         }) {
        auto t = qv::mail::parseMailDate(c.text);
        ASSERT_TRUE(t.has_value()) << c.text;
        EXPECT_EQ(qv::formatRFC3339(*t), c.utc) << c.text;
    }
}

TEST(ParseMailDate, Refused) {
    // 31 Dec 9999 23:30 at -2359 would be 23:29 on 1 January 10000.
    for (const char* text :
         {"", "yesterday", "Fri, 30 Feb 2024 12:00:00 +0000", "Fri, 15 Mar 2024 25:00:00 +0000",
          "Fri, 15 Foo 2024 12:00:00 +0000", "Fri, 15 Mar 2024 12:00:00 +00",
          "Fri, 15 Mar 2024 12:00:00 +0000 trailing", "2024-03-15T12:00:00Z",
          // Years a four-digit time text cannot hold, once the zone is applied.
          "Fri, 31 Dec 9999 23:30:00 -2359", "Mon, 1 Jan 0001 00:10:00 +2359", "Thu, 31 Dec 9999999 23:59:60 +2400"}) {
        EXPECT_FALSE(qv::mail::parseMailDate(text).has_value()) << text;
    }
}

}  // namespace

}  // namespace spam_mail_date_test
