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
    for (const char* text : {"Bob <bob@example.test", "Bob <bob@example.test> SIZE=1", "Bob <>",
                             "Bob <a b@example.test>", "B<o>b <bob@example.test>", "\"Bob <bob@example.test>",
                             "bob@example.test>", "x@example.test\r\nRCPT TO:<y@example.test>"}) {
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

}  // namespace

}  // namespace outbox_recipient_test
