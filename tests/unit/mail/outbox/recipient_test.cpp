// Recipients as typed in compose: split, parsed into name and bare address, written back.
#include <gtest/gtest.h>

#include "mail/outbox/recipient.hpp"

namespace outbox_recipient_test {
namespace {

using qv::mail::outbox::parseRecipient;
using qv::mail::outbox::recipientHeaderText;
using qv::mail::outbox::splitRecipients;

TEST(Recipient, ParsesTheFormsPeopleType) {
    struct Case {
        const char* text;
        const char* name;
        const char* address;
        const char* header;
    } cases[] = {
        {"bob@example.test", "", "bob@example.test", "bob@example.test"},
        {"  <bob@example.test> ", "", "bob@example.test", "bob@example.test"},
        {"Bob Builder <bob@example.test>", "Bob Builder", "bob@example.test", "Bob Builder <bob@example.test>"},
        {"\"Builder, Bob\" <bob@example.test>", "Builder, Bob", "bob@example.test",
         "\"Builder, Bob\" <bob@example.test>"},
        {"\"Say \\\"hi\\\"\" <bob@example.test>", "Say \"hi\"", "bob@example.test",
         "\"Say \\\"hi\\\"\" <bob@example.test>"},
        {"J. Doe <j@example.test>", "J. Doe", "j@example.test", "\"J. Doe\" <j@example.test>"},
        {"Zoë <z@example.test>", "Zoë", "z@example.test", "=?utf-8?b?Wm/Dqw==?= <z@example.test>"},
        // Unicode blanks around an address, its name or inside its brackets are no part of them.
        {"\u00a0bob@example.test\u00a0", "", "bob@example.test", "bob@example.test"},
        {"\u3000Bob\u2003<\u00a0bob@example.test\u202f>\u2009", "Bob", "bob@example.test", "Bob <bob@example.test>"},
        {"Builder, Bob <bob@example.test>", "Builder, Bob", "bob@example.test", "\"Builder, Bob\" <bob@example.test>"},
    };
    for (const auto& c : cases) {
        auto r = parseRecipient(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
        EXPECT_EQ(r->name, c.name) << c.text;
        EXPECT_EQ(r->address, c.address) << c.text;
        EXPECT_EQ(recipientHeaderText(*r), c.header) << c.text;
    }
}

TEST(Recipient, RefusesWhatWouldBreakTheEnvelope) {
    for (const char* text :
         {"Bob <bob@example.test", "Bob <bob@example.test> SIZE=1", "Bob <>", "Bob <a b@example.test>",
          "B<o>b <bob@example.test>", "\"Bob <bob@example.test>", "bob@example.test>",
          "x@example.test\r\nRCPT TO:<y@example.test>",
          // Not an address: no "@", nothing on one side of it, a blank inside.
          "bob", "Bob <bob>", "@example.test", "bob@", "bob\u00a0smith@example.test", "bob @example.test"}) {
        auto r = parseRecipient(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().message.rfind(std::string("invalid recipient ") + text + ": ", 0), 0u) << r.error().message;
    }
}

TEST(Recipient, SplitsAtCommasBetweenRecipientsOnly) {
    EXPECT_EQ(splitRecipients(""), std::vector<std::string>{});
    EXPECT_EQ(splitRecipients(" ,\t, a@x.org ,\r\n,"), std::vector<std::string>{"a@x.org"});
    EXPECT_EQ(splitRecipients("\"Doe, J\" <j@x.org>, Bob Builder <bob@x.org>,k@x.org"),
              (std::vector<std::string>{"\"Doe, J\" <j@x.org>", "Bob Builder <bob@x.org>", "k@x.org"}));
    EXPECT_EQ(splitRecipients("\"a \\\" , b\" <c@x.org>"), std::vector<std::string>{"\"a \\\" , b\" <c@x.org>"});
}

TEST(Recipient, SplitsAtSemicolonsAndKeepsAnUnquotedCommaNameWhole) {
    EXPECT_EQ(splitRecipients("a@x.org; b@x.org;;c@x.org"),
              (std::vector<std::string>{"a@x.org", "b@x.org", "c@x.org"}));
    EXPECT_EQ(splitRecipients("\u00a0a@x.org\u00a0,\u3000b@x.org"), (std::vector<std::string>{"a@x.org", "b@x.org"}));
    // "Builder" names no one: it begins the name of the bracketed recipient after it.
    EXPECT_EQ(splitRecipients("Builder, Bob <bob@x.org>, k@x.org"),
              (std::vector<std::string>{"Builder, Bob <bob@x.org>", "k@x.org"}));
    // A word before a bare address or a bracketed one alone stays an entry of its own (refused
    // later as no address).
    EXPECT_EQ(splitRecipients("bob, k@x.org"), (std::vector<std::string>{"bob", "k@x.org"}));
    EXPECT_EQ(splitRecipients("bob, <k@x.org>"), (std::vector<std::string>{"bob", "<k@x.org>"}));
}

}  // namespace

}  // namespace outbox_recipient_test
