/*
 * Checks the guard that keeps webhooks away from internal networks. A table test judges single
 * addresses; the URL test then covers scheme, host and every address the name resolves to, using a
 * resolver with fixed answers so that no real lookup takes place. The last test covers the
 * shortened URL form meant for logs. The refusal texts are compared exactly, so rewording one
 * breaks these tests.
 */
#include "chat/bots/webhook_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace qv::chat::bots::webhook_guard_test {
namespace {

TEST(WebhookGuard, BlockedAddressTable) {
    struct Case {
        const char* addr;
        bool blocked;
    } cases[] = {
        {"", true},
        {"127.0.0.1", true},
        {"::1", true},
        {"10.1.2.3", true},
        {"172.16.0.1", true},
        {"172.32.0.1", false},
        {"192.168.1.1", true},
        {"fc00::1", true},
        {"fdff::1", true},
        {"0.0.0.0", true},
        {"::", true},
        {"0.1.2.3", true},
        {"169.254.1.1", true},
        {"fe80::1", true},
        {"fec0::1", true},
        {"224.0.0.1", true},
        {"239.1.1.1", true},
        {"ff02::1", true},
        {"ff01::1", true},
        {"ff0e::1", true},
        {"100.64.0.1", true},
        {"100.128.0.1", false},
        {"192.0.0.8", true},
        {"192.0.2.10", false},  // TEST-NET-1 is not in the table
        {"198.18.0.1", true},
        {"198.19.255.255", true},
        {"198.20.0.1", false},
        {"240.0.0.1", true},
        {"255.255.255.255", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:8.8.8.8", false},
        {"64:ff9b::a00:1", true},
        {"64:ff9b::808:808", false},  // NAT64 of 10.0.0.1 / 8.8.8.8
        {"2002:7f00:1::", true},
        {"2002:808:808::", false},  // 6to4 of 127.0.0.1 / 8.8.8.8
        {"8.8.8.8", false},
        {"2001:4860:4860::8888", false},
        {"not-an-address", true},
    };
    for (const auto& c : cases) EXPECT_EQ(isBlockedWebhookIP(c.addr), c.blocked) << c.addr;
}

// A URL and the exact refusal text expected for it.
struct GuardCase {
    const char* url;
    const char* error;  // "" when accepted
};

TEST(WebhookGuard, ValidateWebhookURLTexts) {
    std::atomic<int> lookups{0};
    auto resolver = net::newFunctionResolver([&](const std::string& host) -> Result<net::Addresses> {
        ++lookups;
        // Documentation addresses, which the table lets through, so they can play the public host.
        if (host == "hooks.example.test") return net::Addresses{"192.0.2.10", "2001:db8::10"};
        // One private address among public ones is enough to refuse the host, as a connection
        // might pick either.
        if (host == "mixed.example.test") return net::Addresses{"192.0.2.11", "10.0.0.5"};
        if (host == "mapped.example.test") return net::Addresses{"::ffff:192.168.0.9"};
        if (host == "empty.example.test") return net::Addresses{};
        return Error("no such host");
    });
    // Blanks around the URL are trimmed and the scheme is compared without regard to case. Address
    // literals reach their verdict without an answer from the function above, which would have
    // said "no such host", and [::1] is reported without its brackets.
    const GuardCase cases[] = {
        {"  https://hooks.example.test/in  ", ""},
        {"HTTPS://hooks.example.test/in", ""},
        {"", "webhook_url required"},
        {"   ", "webhook_url required"},
        {"http://hooks.example.test/in", "webhook_url must use https (got \"http\")"},
        {"ftp://hooks.example.test/", "webhook_url must use https (got \"ftp\")"},
        {"https:///path", "webhook_url host required"},
        {"https://mixed.example.test/",
         "webhook_url host \"mixed.example.test\" resolves to non-public address 10.0.0.5"},
        {"https://mapped.example.test/",
         "webhook_url host \"mapped.example.test\" resolves to non-public address 192.168.0.9"},
        {"https://empty.example.test/", "webhook_url host \"empty.example.test\" has no addresses"},
        {"https://nope.example.test/", "webhook_url host \"nope.example.test\" does not resolve: no such host"},
        {"https://127.0.0.1:8443/", "webhook_url host \"127.0.0.1\" resolves to non-public address 127.0.0.1"},
        {"https://[::1]/", "webhook_url host \"::1\" resolves to non-public address ::1"},
    };
    for (const auto& c : cases) {
        Status s = ValidateWebhookURL(c.url, *resolver);
        if (*c.error == '\0') {
            EXPECT_TRUE(s.ok()) << c.url << ": " << (s.ok() ? "" : s.error().message);
        } else {
            // Stops here on an unexpected success, since the checks below read an error that would
            // not exist.
            ASSERT_FALSE(s.ok()) << c.url;
            EXPECT_EQ(s.error().message, c.error) << c.url;
            // Every refusal in the table carries the same kind, even a failed lookup, so callers
            // can tell by kind alone that the address was refused.
            EXPECT_TRUE(s.error().is(ErrorKind::AddressRefused));
        }
    }
    // A blank inside the host must be refused too; only the failure is checked, not its text.
    EXPECT_FALSE(ValidateWebhookURL("https://exa mple.test/", *resolver).ok());
}

TEST(WebhookGuard, LogFormDropsUserInfoQueryAndFragment) {
    // User info and query may carry credentials, so just scheme, host, port and path remain.
    EXPECT_EQ(redactWebhookURL("https://user:pw@hooks.example.test:8443/in/x?token=abc#frag"),
              "https://hooks.example.test:8443/in/x");
    EXPECT_EQ(redactWebhookURL("https://hooks.example.test/in"), "https://hooks.example.test/in");
}

}  // namespace
}  // namespace qv::chat::bots::webhook_guard_test
