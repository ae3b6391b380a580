/*
 * Table tests for three text helpers that need no store: writing an address list as JSON, cutting
 * the header block out of a raw message, and reading the first sender and the subject from one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/imap/types.hpp"
#include "mail/sync/body_fetch.hpp"
#include "mail/sync/header_ingest.hpp"

namespace qv::mail::sync::raw_source_test {
namespace {

TEST(AddressListJSON, CompactEscapedAndInEnvelopeOrder) {
    struct Case {
        std::vector<imap::Address> list;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{}, "[]"},
        {{{"", "ann", "example.org"}}, R"([{"name":"","address":"ann@example.org"}])"},
        {{{"Bob <&> Co", "bob", "Example.ORG"}, {"Ann", "ann", "x.test"}},
         R"([{"name":"Bob \u003c\u0026\u003e Co","address":"bob@Example.ORG"},{"name":"Ann","address":"ann@x.test"}])"},
        {{{"Zoë \"Z\"", "z", "x.test"}}, R"([{"name":"Zoë \"Z\"","address":"z@x.test"}])"},
        // A personal name with a stray byte still gives valid JSON.
        {{{std::string("bad\xff"), "b", "x.test"}}, R"([{"name":"bad\ufffd","address":"b@x.test"}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(addressListJSON(c.list), c.want);
}

// The cut drops the blank line together with the line break before it. It works for CRLF and bare
// LF, and later blank lines belong to the body.
TEST(RawHeaderBlock, CutsAtTheFirstBlankLine) {
    EXPECT_EQ(rawHeaderBlock("A: 1\r\nB: 2\r\n\r\nbody\r\n\r\nmore"), "A: 1\r\nB: 2");
    EXPECT_EQ(rawHeaderBlock("A: 1\nB: 2\n\nbody"), "A: 1\nB: 2");
    EXPECT_EQ(rawHeaderBlock("A: 1\r\nB: 2\r\n"), "A: 1\r\nB: 2\r\n");  // no blank line: the whole source
}

TEST(ParsedFromAndSubject, ReadsTheFirstSenderAndTheRawSubject) {
    struct Case {
        std::string source, from, subject;
    };
    // The sender is reduced to its bare address: display names, comments and source routes go, and
    // a list or group gives its first member. Encoded subjects stay encoded, and folded lines are
    // joined with one space. An unreadable sender leaves the subject intact.
    const std::vector<Case> cases = {
        {"From: Bob <bob@example.org>\r\nSubject: =?UTF-8?Q?Hi?=\r\n\r\nx", "bob@example.org", "=?UTF-8?Q?Hi?="},
        {"From: bob@example.org (Bob)\nSubject: plain\n\n", "bob@example.org", "plain"},
        {"From: \"Smith, Bob\" <bob@example.org>, ann@example.org\n\n", "bob@example.org", ""},
        {"From: Team: ann@x.test, bob@x.test;\n\n", "ann@x.test", ""},
        {"Subject: folded\n  subject line\nFrom:\n <folded@x.test>\n\n", "folded@x.test", "folded subject line"},
        {"from: lower@x.test\nSUBJECT: upper\n\n", "lower@x.test", "upper"},
        {"From: not an address\nSubject: s\n\n", "", "s"},
        {"From: <@route.x:a@b.test>\n\n", "a@b.test", ""},
        // A header block that does not read gives nothing.
        {"this line has no colon\nFrom: a@b.test\n\n", "", ""},
        {" continuation first\nFrom: a@b.test\n\n", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // The source is printed on a mismatch because the cases have no names.
        const FromAndSubject got = parsedFromAndSubject(c.source);
        EXPECT_EQ(got.From, c.from) << c.source;
        EXPECT_EQ(got.Subject, c.subject) << c.source;
    }
}

}  // namespace
}  // namespace qv::mail::sync::raw_source_test
