/*
 * Drives the client's IDLE against a scripted server on loopback and checks how each wait ends: by
 * a mailbox update, a stop, a renewal or an error. In the session tests the script runs on the
 * server's thread while the test thread logs in, selects INBOX and blocks in idle(). The outcome
 * comes back as the return value plus whatever was put in the update queue. Each of these tests
 * finishes by waiting for the script, because a failed expectation on the server's side shows up
 * there and nowhere else. The last test exercises the queue alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mail/imap/session.hpp"
#include "support/wait.hpp"
#include "unit/mail/live/fake_imap.hpp"

namespace idle_session_test {

using namespace std::chrono_literals;
using qv::livetest::FakeConn;
using qv::livetest::FakeImapServer;
using qv::testing::waitUntil;
namespace imap = qv::mail::imap;

// Performs the steps that the scripts' open() answers, in the same order: greeting, LOGIN, SELECT.
// A failed step is recorded but does not end the test, so the session is returned either way.
std::unique_ptr<imap::Session> openSession(int port) {
    imap::Options o;
    o.host = "127.0.0.1";
    o.port = port;
    o.security = imap::Security::None;
    o.commandTimeout = 5s;
    auto s = std::make_unique<imap::Session>(o);
    EXPECT_TRUE(s->connect().ok());
    EXPECT_TRUE(s->login("ann@example.org", "pw").ok());
    EXPECT_TRUE(s->select("INBOX").ok());
    return s;
}

// The order matters: the server's thread writes failure() as a plain string before it sets the
// atomic finished flag, so the text may be read once finished() is true.
void waitFinished(const FakeImapServer& server) {
    EXPECT_TRUE(waitUntil([&] { return server.finished(); }, 2s, "the fake server's script to end"));
    EXPECT_EQ(server.failure(), "");
}

TEST(SessionIdle, KeepAliveTextDoesNotWakeButAMailboxUpdateDoes) {
    FakeImapServer server([](FakeConn& c) {
        c.open();
        const std::string tag = c.expect("IDLE");
        c.send("+ idling\r\n");
        c.send("* OK Still here\r\n");
        // Separates the keep-alive from the real update. The clock starts before IDLE is sent, so
        // an idle() woken by the update takes about 300 ms, while one woken by the keep-alive
        // would return well under the 250 ms checked below.
        std::this_thread::sleep_for(300ms);
        c.send("* 3 EXISTS\r\n* 1 RECENT\r\n");
        c.expectDone();
        c.send(tag + " OK Idle completed\r\n");
    });
    auto s = openSession(server.port());
    imap::IdleSignal stop;
    imap::UpdateQueue updates;
    const auto started = std::chrono::steady_clock::now();
    auto r = imap::idle(*s, stop, updates);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, imap::IdleEnd::Update);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms) << "the keep-alive must not end IDLE";
    auto got = updates.take();
    ASSERT_FALSE(got.empty());
    // Just the first entry is examined, which leaves open whether the RECENT line queues one as
    // well.
    EXPECT_EQ(got.front().kind, imap::MailboxUpdate::Kind::Exists);
    EXPECT_EQ(got.front().number, 3u);
    EXPECT_TRUE(s->connected());
    waitFinished(server);
}

TEST(SessionIdle, AStopFromAnotherThreadSendsDoneAndEndsIdle) {
    FakeImapServer server([](FakeConn& c) {
        c.open();
        const std::string tag = c.expect("IDLE");
        c.send("+ idling\r\n");
        c.expectDone();
        c.send(tag + " OK Idle completed\r\n");
        c.send(c.expect("LOGOUT") + " OK bye\r\n");
    });
    auto s = openSession(server.port());
    imap::IdleSignal stop;
    imap::UpdateQueue updates;
    std::thread stopper([&] {
        std::this_thread::sleep_for(150ms);
        stop.fire();
        stop.fire();  // a second fire changes nothing
    });
    auto r = imap::idle(*s, stop, updates);
    // Joined before the first ASSERT, which may return from the test: destroying a thread that is
    // still joinable would terminate the program.
    stopper.join();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, imap::IdleEnd::Stopped);
    EXPECT_TRUE(updates.empty());
    EXPECT_TRUE(s->logout().ok()) << "the session is usable after DONE";
    waitFinished(server);
}

TEST(SessionIdle, IdleIsRenewedAfterTheRenewalInterval) {
    FakeImapServer server([](FakeConn& c) {
        c.open();
        std::string tag = c.expect("IDLE");
        c.send("+ idling\r\n");
        c.expectDone();
        c.send(tag + " OK Idle completed\r\n");
        // The renewed IDLE is a new command with its own tag, so the tag is replaced before it is
        // used in the answer.
        tag = c.expect("IDLE");  // issued again by the client
        c.send("+ idling\r\n* 2 EXPUNGE\r\n");
        c.expectDone();
        c.send(tag + " OK Idle completed\r\n");
    });
    auto s = openSession(server.port());
    imap::IdleSignal stop;
    imap::UpdateQueue updates;
    imap::IdleOptions opts;
    // The script says nothing in its first round and nobody fires the stop, so this short interval
    // is what brings the first DONE.
    opts.renew = 100ms;
    auto r = imap::idle(*s, stop, updates, opts);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, imap::IdleEnd::Update);
    auto got = updates.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, imap::MailboxUpdate::Kind::Expunge);
    waitFinished(server);
}

TEST(SessionIdle, ByeWhileIdlingIsAnErrorAndClosesTheSession) {
    FakeImapServer server([](FakeConn& c) {
        c.open();
        c.expect("IDLE");
        c.send("+ idling\r\n* BYE server shutting down\r\n");
    });
    auto s = openSession(server.port());
    imap::IdleSignal stop;
    imap::UpdateQueue updates;
    auto r = imap::idle(*s, stop, updates);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("BYE"), std::string::npos) << r.error().message;
    EXPECT_FALSE(s->connected());
    waitFinished(server);
}

TEST(SessionIdle, WithoutIdleCapabilityTheMailboxIsPolledWithNoop) {
    FakeImapServer server([](FakeConn& c) {
        c.open("IMAP4rev1");
        c.send(c.expect("NOOP") + " OK nothing\r\n");
        // The argument is built before anything is sent, so the EXISTS goes out after the second
        // NOOP has been read, together with its tagged answer. The first NOOP brought no news and
        // must not end the wait.
        c.send("* 3 EXISTS\r\n" + c.expect("NOOP") + " OK done\r\n");
    });
    auto s = openSession(server.port());
    imap::IdleSignal stop;
    imap::UpdateQueue updates;
    imap::IdleOptions opts;
    opts.pollInterval = 50ms;
    auto r = imap::idle(*s, stop, updates, opts);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, imap::IdleEnd::Update);
    waitFinished(server);
}

TEST(SessionIdle, UpdateQueueKeepsAtMostItsCapacity) {
    imap::UpdateQueue q;
    // Ten more than fit: the queue hands back its capacity and counts the other ten as dropped.
    // Which entries were lost is not checked.
    for (uint32_t i = 0; i < imap::UpdateQueue::kCapacity + 10; ++i) q.push({imap::MailboxUpdate::Kind::Fetch, i});
    EXPECT_EQ(q.take().size(), imap::UpdateQueue::kCapacity);
    EXPECT_EQ(q.dropped(), 10u);
    EXPECT_TRUE(q.empty());
}

}  // namespace idle_session_test
