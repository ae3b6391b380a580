// The one-time IMAP probe of mail that only looks like an invitation, against the Dovecot
// fixture: the probe's logins are counted at the connector every IMAP feature dials through.
// Each open gets a fresh session pool, so a kept-warm session cannot hide a second fetch.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>

#include "calendar/invites.hpp"
#include "integration/writeback/writeback_fixture.hpp"
#include "mail/sync/connector.hpp"
#include "mail/sync/warm_sessions.hpp"
#include "sql/row.hpp"

namespace qv::writebacktest::invite_probe_test {
namespace {

// A loopback port nothing listens on: bound, never listened to, then closed.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 1;
    ::close(fd);
    return ntohs(a.sin_port);
}

class InviteProbe : public WritebackDovecot {
protected:
    // The configured connector to `c`'s server, counting every dial (each one a LOGIN).
    mail::imap::Connector counted(std::shared_ptr<const config::Config> c) {
        auto inner = mail::sync::configuredConnector(std::move(c));
        return mail::imap::Connector(
            [this, inner](std::string_view e, std::string_view p, const mail::imap::Cancel& x) {
                ++logins;
                return inner(e, p, x);
            });
    }
    // What opening the message does: its invitation with probing allowed, on a fresh pool.
    std::optional<store::MessageInvite> openMessage(int64_t id, const mail::imap::Connector& connect) {
        mail::sync::WarmSessions sessions(connect);
        return calendar::loadInvite(*db.pool(), *cfg, &sessions, user.address, id, true);
    }
    // A message on the server and in the store whose subject reads like an invitation update
    // but which carries no calendar part.
    int64_t updatedMeeting() {
        testing::deliverMessage(user.address, "From: Olga <olga@example.org>\r\nTo: " + user.address +
                                                  "\r\nSubject: Updated meeting notes\r\nMessage-ID: <upd-" +
                                                  user.address + ">\r\n\r\nNo calendar here.\r\n");
        auto uids = uidsIn("INBOX");
        EXPECT_TRUE(uids && !uids->empty());
        return storeMessage({{"INBOX", uids && !uids->empty() ? uids->back() : 0}}, "Updated meeting notes");
    }
    std::optional<std::string> probeRecord(int64_t id) {
        auto row = db.pool()->queryRow("SELECT v FROM app_meta WHERE k = ?",
                                       "invite_probe:" + user.address + ":" + std::to_string(id));
        if (!row) return std::nullopt;
        auto v = row->text(0);
        return v ? std::optional<std::string>(*v) : std::nullopt;
    }

    std::atomic<int> logins{0};
};

TEST_F(InviteProbe, UpdatedMeetingWithoutACalendarPartCostsOneLoginOnFirstOpenAndNoneAfter) {
    const int64_t id = updatedMeeting();
    ASSERT_GT(id, 0);
    const auto dovecot = counted(cfg);
    EXPECT_FALSE(openMessage(id, dovecot));
    EXPECT_EQ(logins.load(), 1);
    EXPECT_EQ(probeRecord(id), "0");
    for (int again = 0; again < 2; ++again) EXPECT_FALSE(openMessage(id, dovecot));
    EXPECT_EQ(logins.load(), 1);
    EXPECT_EQ(probeRecord(id), "0");
}

TEST_F(InviteProbe, UnreachableServerRecordsZeroAndIsNeverRetried) {
    const int64_t id = updatedMeeting();
    ASSERT_GT(id, 0);
    auto down = std::make_shared<config::Config>(*cfg);
    config::MailServerSettings ms;
    ms.IMAPHost = server.host;
    ms.IMAPPort = closedPort();
    ms.IMAPTLS = false;
    down->SetMailServer(ms);
    EXPECT_FALSE(openMessage(id, counted(down)));
    EXPECT_EQ(logins.load(), 1);  // the one attempt, refused
    EXPECT_EQ(probeRecord(id), "0");
    // The server is back: the message is still not fetched again.
    EXPECT_FALSE(openMessage(id, counted(cfg)));
    EXPECT_EQ(logins.load(), 1);
    EXPECT_EQ(probeRecord(id), "0");
}

}  // namespace
}  // namespace qv::writebacktest::invite_probe_test
