#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "mail/imap/session.hpp"
#include "support/test_servers.hpp"

namespace qv::mail::imap {
namespace {

using namespace std::chrono_literals;

Options dovecot(Security sec) {
    const auto srv = testing::imapServer();
    Options o;
    o.host = srv.host;
    o.port = sec == Security::ImplicitTLS ? srv.tlsPort : srv.port;
    o.security = sec;
    o.extraCAFile = srv.caFile;
    o.connectTimeout = 5s;
    o.commandTimeout = 10s;
    return o;
}

TEST(ImapSessionDovecot, LogsInOverEachTransport) {
    const auto user = testing::mailUsers().at(0);
    for (Security sec : {Security::ImplicitTLS, Security::StartTLS, Security::StartTLSIfOffered}) {
        Session s(dovecot(sec));
        Status st = s.connect();
        ASSERT_TRUE(st.ok()) << st.error().message;
        EXPECT_TRUE(s.encrypted());
        EXPECT_FALSE(s.hasCapability("LOGINDISABLED"));
        Status login = s.login(user.address, user.password);
        EXPECT_TRUE(login.ok()) << login.error().message;
        EXPECT_TRUE(s.authenticated());
        EXPECT_TRUE(s.logout().ok());
        EXPECT_FALSE(s.connected());
    }
}

TEST(ImapSessionDovecot, WrongPasswordCarriesTheServersReply) {
    const auto user = testing::mailUsers().at(0);
    Session s(dovecot(Security::ImplicitTLS));
    ASSERT_TRUE(s.connect().ok());
    Status st = s.login(user.address, "definitely-not-" + user.password);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(s.lastFailure(), Failure::Login);
    EXPECT_TRUE(st.error().is(ErrorKind::LoginRefused));
    EXPECT_NE(st.error().message.find("Authentication failed"), std::string::npos) << st.error().message;
    EXPECT_EQ(st.error().message.find(user.password), std::string::npos);
    (void)s.logout();
}

std::string uniqueAddress(const std::string& prefix) {
    static int n = 0;
    return prefix + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-" + std::to_string(++n) +
           "@" + testing::serverSetting("MAIL_DOMAIN");
}

TEST(ImapSessionDovecot, PasswordsWithQuotesAndNonASCII) {
    for (const std::string& pw : {std::string(R"(p"a\ss{w}rd%*)"), std::string("p\xc3\xa4ssw\xc3\xb6rd")}) {
        const auto user = testing::addMailUser(uniqueAddress("quote"), pw);
        Session s(dovecot(Security::ImplicitTLS));
        ASSERT_TRUE(s.connect().ok());
        Status st = s.login(user.address, pw);
        EXPECT_TRUE(st.ok()) << pw << ": " << st.error().message;
        (void)s.logout();
    }
}

TEST(ImapSessionDovecot, CertificateMustNameTheServerAndChainToATrustedCA) {
    {
        Options o = dovecot(Security::ImplicitTLS);
        o.serverName = "imap.other.test";  // Dovecot's certificate names localhost and 127.0.0.1 only
        Session s(o);
        Status st = s.connect();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(s.lastFailure(), Failure::TLS);
        EXPECT_NE(st.error().message.find("hostname mismatch"), std::string::npos) << st.error().message;
        EXPECT_FALSE(s.login("x@example.test", "pw").ok());
    }
    {
        Options o = dovecot(Security::StartTLS);
        o.extraCAFile.clear();  // the test CA is not a system root
        Session s(o);
        Status st = s.connect();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(s.lastFailure(), Failure::TLS);
    }
    {
        Options o = dovecot(Security::ImplicitTLS);
        o.serverName = "localhost";
        Session s(o);
        EXPECT_TRUE(s.connect().ok());
    }
}

}  // namespace
}  // namespace qv::mail::imap
