#include <gtest/gtest.h>

#include "mail/imap/login_refusal.hpp"

namespace qv::mail::imap {
namespace {

TEST(LoginFailure, TheServersRefusalPhrasesCountInExactCase) {
    struct Case {
        const char* text;
        bool refused;
    };
    const Case cases[] = {
        {"imap connect: [AUTHENTICATIONFAILED] Authentication failed.", true},
        {"imap connect: authentication failed", true},
        {"imap connect: invalid credentials (Failure)", true},
        {"imap connect: login failed", true},
        {"imap connect: Authentication Failed", false},
        {"imap connect: Invalid Credentials", false},
        {"imap connect: dial tcp 127.0.0.1:1: connection refused", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isRefusalPhrase(c.text), c.refused) << c.text;
        // A dropped connection counts as refused only on these words.
        Error e = loginFailure(c.text, false);
        EXPECT_EQ(e.is(ErrorKind::LoginRefused), c.refused) << c.text;
        EXPECT_EQ(e.message, c.text);
    }
}

TEST(LoginFailure, AnAnsweredLoginIsRefusedWhateverItsWords) {
    for (const char* reason : {"Authentication Failed", "LOGIN refused", "server advertises LOGINDISABLED", ""}) {
        Error e = loginFailure(reason, true);
        EXPECT_TRUE(e.is(ErrorKind::LoginRefused)) << reason;
        EXPECT_EQ(kindText(e.kind), "login_refused");
        EXPECT_TRUE(e.wrap("imap connect").is(ErrorKind::LoginRefused));
    }
}

}  // namespace
}  // namespace qv::mail::imap
