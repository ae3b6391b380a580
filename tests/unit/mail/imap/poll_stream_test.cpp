// The poll()-based libetpan streams: on descriptors above FD_SETSIZE, with their time-outs, and
// the TLS hand-over (STARTTLS) that must not carry plain-text bytes across.
#include "mail/imap/poll_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libetpan/libetpan.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "mail/imap/await.hpp"
#include "mail/imap/dial.hpp"
#include "mail/imap/session.hpp"
#include "mail/imap/tls_verify.hpp"
#include "support/high_fds.hpp"
#include "unit/mail/imap/fake_imap_server.hpp"

namespace qv::mail::imap::poll_stream_test {
namespace {

using namespace std::chrono_literals;

// A connected pair of stream sockets: ours for the stream, the peer's for the test.
struct SocketPair {
    // If this throws, no descriptor was opened and the destructor does not run, so nothing leaks.
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        ours = fds[0];
        peer = fds[1];
    }
    ~SocketPair() {
        if (ours >= 0) ::close(ours);
        if (peer >= 0) ::close(peer);
    }
    // Hands our end to a stream, which closes it in mailstream_close. Setting it to -1 keeps the
    // destructor from closing the same number again, when it might already belong to another
    // descriptor.
    int release() {
        const int fd = ours;
        ours = -1;
        return fd;
    }
    // ASSERT_EQ leaves only this helper when it fails: the test is marked as failed but carries on
    // after the call.
    void peerSend(const std::string& s) const { ASSERT_EQ(::send(peer, s.data(), s.size(), 0), ssize_t(s.size())); }
    // Blocks until n bytes are in, since one recv may bring fewer. If our end closes or an error
    // comes first, the string is cut to what did arrive, so callers compare it to notice a short
    // read.
    std::string peerReceive(size_t n) const {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(peer, out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }
    int ours = -1, peer = -1;
};

// Tells the truth only while nothing else opens a descriptor after the close, because the system
// hands out the lowest free number again.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Returns the line with its line break. A null from libetpan, be it a time-out, a cancel or an
// error, becomes an empty string. The bytes are copied by length before the buffer is freed.
std::string readLine(mailstream* s) {
    MMAPString* line = mmap_string_new("");
    const char* got = mailstream_read_line(s, line);
    std::string out = got ? std::string(line->str, line->len) : std::string();
    mmap_string_free(line);
    return out;
}

TEST(PollStream, PlainTrafficOnADescriptorAboveFdSetSize) {
    // Has to come before the socket pair, whose descriptor must land at 1024 or above, the
    // FD_SETSIZE on Linux, where select() could not watch it. The assertion below proves that it
    // did.
    qv::testing::HighDescriptors high;
    SocketPair pair;
    ASSERT_GE(pair.ours, 1024);
    // Kept aside because release() resets the member, and the last check needs the number.
    const int fd = pair.ours;
    mailstream* s = openPlainStream(pair.release(), 2);
    ASSERT_NE(s, nullptr);

    const std::string cmd = "a1 NOOP\r\n";
    ASSERT_EQ(mailstream_write(s, cmd.data(), cmd.size()), ssize_t(cmd.size()));
    // Without the flush the short command could stay in the stream's buffer, and peerReceive would
    // then block with no time-out.
    ASSERT_EQ(mailstream_flush(s), 0);
    EXPECT_EQ(pair.peerReceive(cmd.size()), cmd);

    // Both lines go out in one send, so reading the first pulls the second into the stream's
    // buffer. Polling the socket would then show nothing, which is why hasBufferedInput has to be
    // asked as well.
    pair.peerSend("* OK ready\r\na1 OK done\r\n");
    EXPECT_EQ(readLine(s), "* OK ready\r\n");
    EXPECT_TRUE(hasBufferedInput(s)) << "the second line is read already";
    EXPECT_EQ(readLine(s), "a1 OK done\r\n");
    EXPECT_FALSE(hasBufferedInput(s));
    EXPECT_TRUE(peerCertificates(s).empty());

    mailstream_close(s);
    EXPECT_FALSE(isOpen(fd)) << "the stream owns its socket";
}

TEST(PollStream, ReadsEndAtTheTimeOutOrWhenThePeerHangsUp) {
    struct Case {
        const char* name;
        bool hangUp;
        // What mailstream_read gives back: -1 for a time-out, 0 for the end of the stream.
        ssize_t result;
    };
    for (const Case& c : {Case{"silent peer", false, -1}, Case{"peer hung up", true, 0}}) {
        SocketPair pair;
        mailstream* s = openPlainStream(pair.release(), 1);
        ASSERT_NE(s, nullptr);
        if (c.hangUp) {
            ::close(pair.peer);
            // Stops the destructor from closing the descriptor a second time.
            pair.peer = -1;
        }
        char buf[16];
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(mailstream_read(s, buf, sizeof buf), c.result) << c.name;
        const auto took = std::chrono::steady_clock::now() - t0;
        // The stream's time-out is one second: a silent peer must use up nearly all of it, while a
        // hang-up has to be noticed long before.
        if (c.hangUp) {
            EXPECT_LT(took, 500ms) << c.name;
        } else EXPECT_GE(took, 900ms) << c.name;
        EXPECT_LT(took, 3s) << c.name;
        mailstream_close(s);
    }
}

// The one wait the streams and the dial share: it never ends early on a quiet socket, and a
// cancel ends it at once, even one that fired before it began.
TEST(PollStream, TheSharedWaitEndsOnReadinessDeadlineOrCancel) {
    using Steady = std::chrono::steady_clock;
    struct Case {
        const char* name;
        bool peerWrites;
        std::chrono::milliseconds deadline;
        int cancelAfterMs;  // -1: never; 0: before the wait
        Await result;
    };
    const Case cases[] = {
        {"readable", true, 30s, -1, Await::Ready},
        {"quiet until the deadline", false, 120ms, -1, Await::TimedOut},
        {"cancelled while waiting", false, 30s, 100, Await::Cancelled},
        {"cancelled before", false, 30s, 0, Await::Cancelled},
        {"cancelled before, deadline gone", false, 0ms, 0, Await::Cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        IdleSignal cancel;
        if (c.peerWrites) pair.peerSend("x");
        if (c.cancelAfterMs == 0) cancel.fire();
        // Started for every row so that the join below fits them all; with -1 or 0 it returns at
        // once.
        std::thread canceller([&] {
            if (c.cancelAfterMs <= 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.cancelAfterMs));
            cancel.fire();
        });
        const auto t0 = Steady::now();
        // In the last row the deadline has passed and the cancel has fired, so both would end the
        // wait: the cancel is the one reported.
        EXPECT_EQ(awaitSocket(pair.ours, POLLIN, t0 + c.deadline, cancel.fd()), c.result);
        const auto took = Steady::now() - t0;
        canceller.join();
        // No slack here: poll() counts in whole milliseconds, and a remainder rounded down would
        // end the wait just short of the 120ms.
        if (c.result == Await::TimedOut) {
            EXPECT_GE(took, c.deadline);
        }
        // The cancelled rows with a 30s deadline would overrun this if the cancel went unheard.
        EXPECT_LT(took, 3s);
    }
}

TEST(PollStream, ACancelEndsAReadAtOnce) {
    SocketPair pair;
    IdleSignal cancel;
    mailstream* s = openPlainStream(pair.release(), 30, cancel.fd());
    ASSERT_NE(s, nullptr);
    // Half a line wakes the first wait, but the read has to go on for the rest, so the cancel must
    // also work in a later wait. The half line is not handed out.
    pair.peerSend("* OK ");
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancel.fire();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(readLine(s), "") << "the line never ends: the cancel ends the wait";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    canceller.join();
    mailstream_close(s);
}

// A signal with a deadline ends a read by itself when its time has come, with no thread to fire
// it, and fires at once when asked before then.
TEST(PollStream, ADeadlineSignalEndsAReadByItself) {
    SocketPair pair;
    IdleSignal deadline(200ms);
    EXPECT_FALSE(deadline.fired());
    // The stream's own time-out is 30 seconds, so an end within three can only come from the 200ms
    // signal.
    mailstream* s = openPlainStream(pair.release(), 30, deadline.fd());
    ASSERT_NE(s, nullptr);
    pair.peerSend("* OK ");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(readLine(s), "") << "the line never ends: the deadline ends the wait";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_TRUE(deadline.fired());
    mailstream_close(s);

    // With ten minutes to go, waitFor runs out its 50ms and reports false; fire() then sets the
    // signal without waiting for the deadline.
    IdleSignal later(std::chrono::minutes(10));
    EXPECT_FALSE(later.waitFor(50ms));
    later.fire();
    EXPECT_TRUE(later.fired());
}

TEST(PollStream, LargeWritesWaitForRoomAndGiveUpOnAStuckPeer) {
    // 4 << 20 is 4194304 bytes, more than the socket buffers take at once, so the write has to
    // wait for the peer to make room.
    const std::string big(4 << 20, 'x');
    {
        SocketPair pair;
        mailstream* s = openPlainStream(pair.release(), 2);
        ASSERT_NE(s, nullptr);
        std::string got;
        // The peer must drain while we write, or the write would stall until its time-out. The
        // string belongs to this thread until the join, and is only looked at afterwards.
        std::thread reader([&] { got = pair.peerReceive(big.size()); });
        EXPECT_EQ(mailstream_write(s, big.data(), big.size()), ssize_t(big.size()));
        EXPECT_EQ(mailstream_flush(s), 0);
        reader.join();
        EXPECT_EQ(got.size(), big.size());
        EXPECT_EQ(got, big);
        mailstream_close(s);
    }
    {
        SocketPair pair;  // the peer never reads
        mailstream* s = openPlainStream(pair.release(), 1);
        ASSERT_NE(s, nullptr);
        const auto t0 = std::chrono::steady_clock::now();
        // Both -1 and a short count pass. The size is cast to a signed type because against an
        // unsigned one -1 would compare as a huge number.
        EXPECT_LT(mailstream_write(s, big.data(), big.size()), ssize_t(big.size()));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
        mailstream_close(s);
    }
}

TEST(PollStream, TLSOnADescriptorAboveFdSetSizeHandsOverThePeerChain) {
    qv::testing::HighDescriptors high;
    qv::testing::FakeImapServer srv;
    auto fd = dialTCP("127.0.0.1", srv.port(), 2s);
    ASSERT_TRUE(fd.ok()) << fd.error().message;
    ASSERT_GE(*fd, 1024);
    // On success the stream takes over the descriptor, and closing the stream closes it, as the
    // last check shows.
    auto s = openTLSStream(*fd, "localhost", 2s, 2);
    ASSERT_TRUE(s.ok()) << s.error().message;

    // The stream was opened without a CA file, so the handshake alone says nothing about trust.
    // verifyPeerChain judges the chain it hands over: the same chain passes for one name and fails
    // for another.
    const auto chain = peerCertificates(*s);
    ASSERT_FALSE(chain.empty());
    EXPECT_TRUE(verifyPeerChain(chain, "localhost", srv.caFile()).ok());
    EXPECT_FALSE(verifyPeerChain(chain, "imap.other.test", srv.caFile()).ok());

    // rfind with position 0 tests for a prefix, and the rest of the greeting is left open.
    EXPECT_EQ(readLine(*s).rfind("* OK", 0), 0u);
    const std::string cmd = "a1 CAPABILITY\r\n";
    ASSERT_EQ(mailstream_write(*s, cmd.data(), cmd.size()), ssize_t(cmd.size()));
    ASSERT_EQ(mailstream_flush(*s), 0);
    EXPECT_EQ(readLine(*s).rfind("* CAPABILITY", 0), 0u);
    EXPECT_EQ(readLine(*s), "a1 OK done\r\n");
    mailstream_close(*s);
    EXPECT_FALSE(isOpen(*fd));
}

TEST(PollStream, TLSHandshakeWithASilentPeerTimesOutAndLeavesTheSocket) {
    SocketPair pair;
    const auto t0 = std::chrono::steady_clock::now();
    // Passed without release(), since a failed handshake leaves the socket with the caller and the
    // pair's destructor closes it.
    auto s = openTLSStream(pair.ours, "localhost", 500ms, 2);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "tls: handshake failed: i/o timeout");
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(isOpen(pair.ours)) << "the caller still owns the socket";
}

TEST(PollStream, UpgradeRefusesBytesSentBeforeTheHandshake) {
    SocketPair pair;
    const int fd = pair.ours;
    mailstream* s = openPlainStream(pair.release(), 2);
    ASSERT_NE(s, nullptr);
    // Sent in one piece, so the second line is already in the buffer when the upgrade begins.
    // Carried across, this plain text would be read as if it had come through TLS.
    pair.peerSend("a1 OK Begin TLS now\r\n* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] injected\r\n");
    EXPECT_EQ(readLine(s), "a1 OK Begin TLS now\r\n");
    Status st = upgradeToTLS(s, "localhost", 1s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "tls: server sent data before the handshake");
    // The refusal changes nothing: the stream stays plain and keeps its socket open until it is
    // closed.
    EXPECT_TRUE(peerCertificates(s).empty()) << "still plain";
    EXPECT_TRUE(isOpen(fd));
    mailstream_close(s);
    EXPECT_FALSE(isOpen(fd));
}

TEST(PollStream, FailedUpgradeLeavesAPlainStreamThatOwnsItsSocket) {
    SocketPair pair;
    const int fd = pair.ours;
    mailstream* s = openPlainStream(pair.release(), 2);
    ASSERT_NE(s, nullptr);
    // Nothing is read before the upgrade, so these bytes are still in the socket and not in the
    // stream's buffer. They get past the early-data check of the test above and fail in the
    // handshake itself.
    pair.peerSend("not a TLS server hello at all\r\n");
    Status st = upgradeToTLS(s, "localhost", 1s);
    ASSERT_FALSE(st.ok());
    // Only the start is compared, as the reason after it may vary.
    EXPECT_EQ(st.error().message.rfind("tls: handshake failed", 0), 0u) << st.error().message;
    // The failed upgrade must not close the socket, or mailstream_close would close the same
    // number twice.
    EXPECT_TRUE(isOpen(fd));
    mailstream_close(s);
    EXPECT_FALSE(isOpen(fd));
}

}  // namespace
}  // namespace qv::mail::imap::poll_stream_test
