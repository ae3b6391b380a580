// Which Host headers name this computer for the mail-server settings.
#include <gtest/gtest.h>

#include "app/mail_config_gate.hpp"

namespace qv::app::mail_config_gate_test {
namespace {

// Runs a table of Host values through IsLoopbackHost: ports, letter case and IPv6 brackets must
// not matter, but a prefix match is not enough, since "127.0.0.1.nip.io" begins like loopback and
// must be refused, as must the unclosed "[::1".
TEST(MailConfigGate, OnlyLoopbackHostsAreThisComputer) {
    struct Case {
        const char* host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},         {"127.0.0.1:8080", true},
        {"127.3.4.5:1", true},       {"localhost", true},
        {"LocalHost:443", true},     {"[::1]", true},
        {"[::1]:5174", true},        {"::1", true},
        {"attacker.example", false}, {"localhost.attacker.example", false},
        {"128.0.0.1", false},        {"10.0.0.1:80", false},
        {"[::2]:80", false},         {"[::1", false},
        {"[::1]x", false},           {"", false},
        {"127.0.0.1.nip.io", false}, {"0.0.0.0", false},
    };
    // EXPECT lets later rows run after a mismatch; the streamed host tells which row failed.
    for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace qv::app::mail_config_gate_test
