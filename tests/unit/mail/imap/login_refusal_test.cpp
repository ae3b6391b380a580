/*
 * Checks how a failed IMAP login is sorted: which response codes mark a failure that may pass by
 * itself, and that the caller's flag, not the wording of the reason, decides whether the error
 * counts as a refusal.
 */
#include <gtest/gtest.h>

#include "mail/imap/login_refusal.hpp"

namespace qv::mail::imap::login_refusal_test {
namespace {

TEST(LoginFailure, OnlyPassingFailureCodesAreOutages) {
    struct Case {
        const char* code;
        bool passing;
    };
    // Codes match whatever their case, and an empty code is not a passing one.
    const Case cases[] = {
        {"UNAVAILABLE", true}, {"unavailable", true},           {"SERVERBUG", true}, {"INUSE", true},
        {"LIMIT", true},       {"AUTHENTICATIONFAILED", false}, {"ALERT", false},    {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isPassingFailureCode(c.code), c.passing) << c.code;
}

TEST(LoginFailure, TheKindFollowsTheClassificationNotTheWords) {
    for (const char* reason : {"Authentication Failed", "LOGIN refused", "server advertises LOGINDISABLED", ""}) {
        Error e = loginFailure(reason, true);
        EXPECT_TRUE(e.is(ErrorKind::LoginRefused)) << reason;
        EXPECT_EQ(kindText(e.kind), "login_refused");
        // Wrapping must keep the kind, or a caller further up could no longer tell refused
        // credentials from an outage.
        EXPECT_TRUE(e.wrap("imap connect").is(ErrorKind::LoginRefused));
        EXPECT_EQ(e.message, reason);
    }
    // Words of a refusal in an outage's text do not make it one.
    for (const char* reason : {"LOGIN: server closed the connection (BYE): authentication failed",
                               "[UNAVAILABLE] Temporary authentication failure."})
        EXPECT_FALSE(loginFailure(reason, false).is(ErrorKind::LoginRefused)) << reason;
}

}  // namespace
}  // namespace qv::mail::imap::login_refusal_test
