/*
 * Checks password sign-in against fake IMAP servers and how its failures are classified. A server
 * is set up first, then its port and CA file go into the config and options passed to
 * AuthenticateWithIMAP. The returned status is compared with what the server received, so a test
 * sees both the verdict and what crossed the wire. The last test builds errors directly and needs
 * no server.
 */
#include <gtest/gtest.h>

#include "auth/imap_login.hpp"
#include "support/test_env.hpp"
#include "unit/mail/imap/fake_imap_server.hpp"

namespace qv::auth::imap_login_test {
namespace {

using testing::FakeImapOptions;
using testing::FakeImapServer;

// MailServer() is read into a local value, so the edits reach cfg through SetMailServer alone.
config::Config mailConfig(int port, bool tls) {
    config::Config cfg;
    config::MailServerSettings ms = cfg.MailServer();
    ms.IMAPHost = "127.0.0.1";
    ms.IMAPPort = port;
    ms.IMAPTLS = tls;
    cfg.SetMailServer(ms);
    return cfg;
}

// With the fake's own CA accepted, a TLS refusal comes down to the host name rather than an
// unknown issuer.
IMAPCheckOptions trusting(const FakeImapServer& srv) {
    IMAPCheckOptions o;
    o.extraCAFile = srv.caFile();
    o.connectTimeout = std::chrono::seconds(2);
    o.commandTimeout = std::chrono::seconds(2);
    return o;
}

TEST(AuthenticateWithIMAP, CertificateForAnotherHostIsRefusedBeforeLogin) {
    FakeImapOptions fo;
    fo.certName = "imap.other.test";
    fo.loginReply = "OK logged in";
    FakeImapServer srv(fo);
    Status st = AuthenticateWithIMAP("alice@example.test", "s3cret", mailConfig(srv.port(), true), trusting(srv));
    ASSERT_FALSE(st.ok());
    // rfind with position 0 can match only at index 0, so this is a starts-with test.
    EXPECT_EQ(st.error().message.rfind("imap connect failed: tls: ", 0), 0u) << st.error().message;
    EXPECT_FALSE(IsAuthError(&st.error()));
    EXPECT_TRUE(st.error().is(kIMAPCertificateRefused));
    EXPECT_EQ(srv.received(), "");  // neither LOGIN nor the password went out
}

TEST(AuthenticateWithIMAP, RefusalsAreAuthErrorsAndOutagesAreNot) {
    FakeImapOptions fo;
    // Matches the IMAPHost set by mailConfig, so the handshake passes and the failure comes from
    // the login step.
    fo.certName = "127.0.0.1";
    FakeImapServer refusing(fo);
    Status refused =
        AuthenticateWithIMAP("alice@example.test", "s3cret", mailConfig(refusing.port(), true), trusting(refusing));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message.rfind("imap login failed: ", 0), 0u) << refused.error().message;
    EXPECT_TRUE(IsAuthError(&refused.error()));
    EXPECT_FALSE(refused.error().is(kIMAPCertificateRefused));
    // The message must not carry the password.
    EXPECT_EQ(refused.error().message.find("s3cret"), std::string::npos);
    EXPECT_NE(refusing.received().find("LOGOUT"), std::string::npos);  // logged out after the refusal

    // Certificate name and credentials stay the same, so the login reply alone turns refusal into
    // success.
    fo.loginReply = "OK LOGIN completed";
    FakeImapServer accepting(fo);
    EXPECT_TRUE(
        AuthenticateWithIMAP("alice@example.test", "s3cret", mailConfig(accepting.port(), true), trusting(accepting))
            .ok());

    // Nothing listens on this port, so the dial fails before any certificate matters and default
    // options are enough.
    Status down =
        AuthenticateWithIMAP("alice@example.test", "s3cret", mailConfig(testing::closedLoopbackPort(), true), {});
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().message.rfind("imap connect failed: dial tcp 127.0.0.1:", 0), 0u);
    EXPECT_FALSE(IsAuthError(&down.error()));
    EXPECT_FALSE(down.error().is(kIMAPCertificateRefused));
}

// The plain setting is plain IMAP whatever the server offers, as for every other connection of
// the account: a sign-in that upgraded while the syncs stayed plain would lock users out.
TEST(AuthenticateWithIMAP, PlainSettingStaysPlainEvenWhereSTARTTLSIsOffered) {
    FakeImapOptions fo;
    fo.tls = false;
    fo.capabilities = "IMAP4rev1";
    fo.loginReply = "OK LOGIN completed";
    FakeImapServer plain(fo);
    EXPECT_TRUE(AuthenticateWithIMAP("a@example.test", "pw", mailConfig(plain.port(), false), {}).ok());
    // The advertised capability is the one difference from the first server.
    fo.capabilities = "IMAP4rev1 STARTTLS";
    FakeImapServer offering(fo);
    Status st = AuthenticateWithIMAP("a@example.test", "pw", mailConfig(offering.port(), false), {});
    EXPECT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(offering.received().find("STARTTLS"), std::string::npos);
    EXPECT_NE(offering.received().find("LOGIN "), std::string::npos);
}

// The kind decides, never the words: a refusal's text without the kind is not one.
TEST(IsAuthError, TheKindNotThePhrase) {
    EXPECT_FALSE(IsAuthError(nullptr));
    // wrap puts a prefix on the text but must keep the kind, which the next check relies on.
    const Error refused = Error("[AUTHENTICATIONFAILED] no", ErrorKind::LoginRefused).wrap("imap login failed");
    EXPECT_TRUE(IsAuthError(&refused));
    // These texts resemble refusals but are built without a kind, so matching on words would
    // wrongly accept some of them.
    for (const char* no : {"imap login failed: x", "x authentication failed", "invalid credentials",
                           "imap connect failed: dial tcp 127.0.0.1:1: connect: Connection refused"}) {
        Error e(no);
        EXPECT_FALSE(IsAuthError(&e)) << no;
    }
    // Having a kind is not enough: a certificate refusal is a different kind from LoginRefused.
    const Error certificate("tls: certificate not trusted", kIMAPCertificateRefused);
    EXPECT_FALSE(IsAuthError(&certificate));
}

}  // namespace
}  // namespace qv::auth::imap_login_test
