/*
 * Runs the IMAP session against a live Dovecot: listing and selecting mailboxes, fetching and
 * searching by UID, reading bodies, and timing out on a server that falls silent. Each test works
 * on a fresh account, so message counts and UIDs are known in advance. fixtureMessage builds both
 * what is stored and what is expected back, with UID n holding message n. A session must be
 * connected and logged in, which open does, and have a mailbox selected before it can fetch or
 * search.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#include "mail/imap/dial.hpp"
#include "mail/imap/session.hpp"
#include "support/test_servers.hpp"

namespace qv::mail::imap::mailbox_dovecot_test {
namespace {

using namespace std::chrono_literals;

// Common settings, which tests copy and then change, such as the batch size or the time-out. The
// CA file is needed because the session checks the server's certificate.
Options dovecotOptions() {
    const auto srv = testing::imapServer();
    Options o;
    o.host = srv.host;
    o.port = srv.tlsPort;
    o.security = Security::ImplicitTLS;
    o.extraCAFile = srv.caFile;
    o.connectTimeout = 5s;
    o.commandTimeout = 20s;
    return o;
}

// Returns void because gtest's ASSERT macros require it. A failed ASSERT leaves this helper and
// not the calling test.
void open(Session& s, const testing::MailUser& user) {
    ASSERT_TRUE(s.connect().ok());
    Status st = s.login(user.address, user.password);
    ASSERT_TRUE(st.ok()) << st.error().message;
}

// Message n of the fixture mailbox: encoded words in subject and sender name, two recipients.
std::string fixtureMessage(int n) {
    // Lines end in CRLF, as in a stored message, because later tests compare sizes and bytes and
    // find the end of the header at the first empty line. The minute is n % 60, which keeps the
    // date valid for numbers above 59.
    return fmt::format(
        "From: =?ISO-8859-1?Q?J=F6rg_M=FCller?= <joerg@example.test>\r\n"
        "To: Ann <ann@example.test>, bob@example.test\r\n"
        "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= Nr. {0}\r\n"
        "Date: Mon, 01 Jan 2024 10:{1:02d}:00 +0100\r\n"
        "Message-ID: <{0}.fixture@qv.test>\r\n"
        "\r\n"
        "Body of message {0}.\r\n",
        n, n % 60);
}

TEST(ImapMailboxesDovecot, ListShowsSpecialUseAndNonASCIINames) {
    const auto user = testing::freshMailUser("list");
    Session s(dovecotOptions());
    open(s, user);
    // The emoji lies outside the Basic Multilingual Plane, so in IMAP's modified UTF-7 it takes a
    // surrogate pair, which the u-umlaut does not.
    const std::string umlaut = "Entw\xC3\xBCrfe \xF0\x9F\x93\xA7";  // Entwürfe 📧
    // The parent "Projekte" is not created on its own; the checks below expect it in the list all
    // the same.
    const std::string nested = "Projekte/\xC3\x89t\xC3\xA9 2024";   // Projekte/Été 2024
    ASSERT_TRUE(s.createMailbox(umlaut).ok());
    ASSERT_TRUE(s.createMailbox(nested).ok());

    auto boxes = s.listAll();
    ASSERT_TRUE(boxes.ok()) << boxes.error().message;
    std::map<std::string, MailboxInfo> byName;
    for (const auto& b : *boxes) byName[b.name] = b;

    // A null attribute means that the mailbox must be there and selectable, with no special-use
    // flag asked for.
    const std::pair<const char*, const char*> special[] = {
        {"INBOX", nullptr}, {"Sent", "\\Sent"},       {"Trash", "\\Trash"},
        {"Junk", "\\Junk"}, {"Archive", "\\Archive"}, {"Drafts", "\\Drafts"},
    };
    for (const auto& [name, attr] : special) {
        // Stops before byName[name], which would insert an empty entry for a missing mailbox and
        // hide the real failure.
        ASSERT_TRUE(byName.count(name)) << name;
        const MailboxInfo& b = byName[name];
        EXPECT_TRUE(b.selectable()) << name;
        EXPECT_EQ(b.delimiter, '/') << name;
        if (attr) {
            EXPECT_TRUE(b.hasAttribute(attr)) << name;
        }
    }
    ASSERT_TRUE(byName.count(umlaut));
    ASSERT_TRUE(byName.count(nested));
    ASSERT_TRUE(byName.count("Projekte"));
    EXPECT_FALSE(byName["Projekte"].selectable());  // a hierarchy node only
    // Named without the leading backslash that the table above uses: hasAttribute has to match
    // both spellings.
    EXPECT_TRUE(byName["Projekte"].hasAttribute("HasChildren"));

    // The decoded names are the names the commands take.
    for (const auto& name : {umlaut, nested}) {
        auto st = s.status(name);
        ASSERT_TRUE(st.ok()) << name << ": " << st.error().message;
        EXPECT_EQ(st->messages, 0u);
        auto sel = s.examine(name);
        ASSERT_TRUE(sel.ok()) << name << ": " << sel.error().message;
        EXPECT_TRUE(sel->readOnly);
    }
    (void)s.logout();
}

// Compares what STATUS and SELECT say of one mailbox, then follows selection() through CLOSE,
// EXAMINE, a failed EXAMINE and LOGOUT.
TEST(ImapMailboxesDovecot, SelectAndStatusAgree) {
    const auto user = testing::freshMailUser("select");
    // Delivered before the session opens. In a new mailbox the three messages get UIDs 1 to 3, so
    // uidNext is 4 and all three are unseen.
    for (int i = 1; i <= 3; ++i) testing::deliverMessage(user.address, fixtureMessage(i));
    Session s(dovecotOptions());
    open(s, user);

    // Asked before anything is selected; its uidValidity is the value the later SELECT must
    // repeat.
    auto st = s.status("INBOX");
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(st->messages, 3u);
    EXPECT_EQ(st->uidNext, 4u);
    EXPECT_EQ(st->unseen, 3u);
    EXPECT_NE(st->uidValidity, 0u);

    auto sel = s.select("INBOX");
    ASSERT_TRUE(sel.ok()) << sel.error().message;
    EXPECT_EQ(sel->exists, 3u);
    EXPECT_EQ(sel->uidNext, 4u);
    EXPECT_EQ(sel->uidValidity, st->uidValidity);
    EXPECT_FALSE(sel->readOnly);
    // selection() is a pointer that is null when no mailbox is selected, so it is checked before
    // being followed.
    ASSERT_NE(s.selection(), nullptr);
    EXPECT_EQ(s.selection()->name, "INBOX");
    EXPECT_FALSE(s.selection()->readOnly);
    EXPECT_TRUE(s.status("Sent").ok());  // STATUS leaves the selection as it was
    ASSERT_NE(s.selection(), nullptr);
    EXPECT_TRUE(s.closeMailbox().ok());
    EXPECT_EQ(s.selection(), nullptr);

    auto ex = s.examine("inbox");  // any letter case names the INBOX
    ASSERT_TRUE(ex.ok()) << ex.error().message;
    EXPECT_TRUE(ex->readOnly);
    EXPECT_EQ(ex->exists, 3u);
    ASSERT_NE(s.selection(), nullptr);
    EXPECT_TRUE(s.selection()->readOnly);
    EXPECT_EQ(s.selection()->uidNext, 4u);

    auto missing = s.examine("No Such Box");
    ASSERT_FALSE(missing.ok());
    // The server's refusal counts as a failed command and not as a broken connection, which is why
    // the same session is used again below.
    EXPECT_EQ(s.lastFailure(), Failure::Command);
    EXPECT_NE(missing.error().message.find("doesn't exist"), std::string::npos) << missing.error().message;
    EXPECT_EQ(s.selection(), nullptr);    // a failed EXAMINE ends the earlier selection
    EXPECT_TRUE(s.status("INBOX").ok());  // still usable
    // Selects once more, so that the check after logout has a selection to see cleared.
    ASSERT_TRUE(s.examine("INBOX").ok());
    (void)s.logout();
    EXPECT_EQ(s.selection(), nullptr);
}

// A fresh account whose INBOX holds fixture messages 1..count (UID n holds message n).
// Appended over one session: a doveadm process per message takes minutes on a busy machine.
testing::MailUser userWithMessages(const std::string& prefix, int count) {
    auto user = testing::freshMailUser(prefix);
    Session s(dovecotOptions());
    open(s, user);
    for (int i = 1; i <= count; ++i) {
        // No flags and a zero time are given. The fetch test relies on this: it expects no \Seen
        // flag, and a date that is not zero.
        Status st = s.append("INBOX", {}, zeroTime(), fixtureMessage(i));
        // Throws because ASSERT cannot be used in a function that returns a value; gtest reports
        // the exception as a failure of the calling test.
        if (!st) throw std::runtime_error("append " + std::to_string(i) + ": " + st.error().message);
    }
    (void)s.logout();
    return user;
}

TEST(ImapFetchDovecot, StreamsInUIDOrderAndSearchesAfterAUID) {
    // Not a multiple of 64: 300 = 4 * 64 + 44, so the last batch is a short one.
    constexpr int kCount = 300;
    const auto user = userWithMessages("fetch", kCount);
    struct Case {
        const char* name;
        size_t batch;
        bool byUID;
    };
    for (const Case& c : {Case{"uid fetch, batches of 64", 64, true}, Case{"fetch 1:*, default batches", 0, false}}) {
        Options o = dovecotOptions();
        o.fetchBatch = c.batch;
        Session s(o);
        open(s, user);
        auto sel = s.examine("INBOX");
        ASSERT_TRUE(sel.ok()) << sel.error().message;
        ASSERT_EQ(sel->exists, static_cast<uint32_t>(kCount));

        // Strictly rising UIDs rule out repeats and disorder, also where one batch meets the next;
        // the final count of 300 rules out gaps. Both variables start afresh for each case.
        int seen = 0;
        uint32_t lastUID = 0;
        // Called once per message while the fetch is running. An ASSERT in here ends the callback
        // for that message, and the remaining messages are still delivered and checked.
        auto each = [&](FetchedMessage&& m) {
            ++seen;
            EXPECT_GT(m.uid, lastUID) << c.name;
            lastUID = m.uid;
            // doveadm save keeps the delivery order: UID n holds message n.
            const int n = static_cast<int>(m.uid);
            ASSERT_TRUE(m.hasEnvelope);
            // The literal is split because a hex escape takes in every hex digit that follows:
            // written as one piece, \x9F would swallow the "e".
            EXPECT_EQ(m.envelope.subject, fmt::format("Gr\xC3\xBC\xC3\x9F"
                                                      "e Nr. {}",
                                                      n));
            ASSERT_EQ(m.envelope.from.size(), 1u);
            // Sent as ISO-8859-1 encoded words and expected as UTF-8, so the name has to be
            // converted and not merely unpacked.
            EXPECT_EQ(m.envelope.from[0].name, "J\xC3\xB6rg M\xC3\xBCller");
            EXPECT_EQ(m.envelope.from[0].address(), "joerg@example.test");
            ASSERT_EQ(m.envelope.to.size(), 2u);
            EXPECT_EQ(m.envelope.to[0].name, "Ann");
            EXPECT_EQ(m.envelope.to[1].address(), "bob@example.test");
            EXPECT_EQ(m.envelope.messageID, fmt::format("<{}.fixture@qv.test>", n));
            // The fixture's 10 o'clock at +0100 is 09 in UTC. For n = 125 the minute is 125 % 60 =
            // 5, giving 2024-01-01T09:05:00Z.
            EXPECT_EQ(formatRFC3339(m.envelope.date), fmt::format("2024-01-01T09:{:02d}:00Z", n % 60));
            // Holds only if the server stored the message byte for byte, CRLF line ends included.
            EXPECT_EQ(m.size, fixtureMessage(n).size());
            EXPECT_FALSE(isZero(m.internalDate));
            EXPECT_FALSE(m.hasFlag("\\Seen"));
            EXPECT_TRUE(m.body.empty());
        };
        // A last value of 0 leaves the range open, as "*" does, so {1, 0} covers the whole mailbox
        // by UID or by sequence number.
        Status st = c.byUID ? s.uidFetch(Range{1, 0}, kHeaderItems, each) : s.fetch(Range{1, 0}, kHeaderItems, each);
        ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message;
        EXPECT_EQ(seen, kCount) << c.name;
        (void)s.logout();
    }
    // UID SEARCH (and UID FETCH) after a given UID.
    Session s(dovecotOptions());
    open(s, user);
    ASSERT_TRUE(s.examine("INBOX").ok());
    struct SearchCase {
        Range range;
        std::vector<uint32_t> want;
    };
    const SearchCase cases[] = {
        {{298, 0}, {298, 299, 300}},
        {{300, 0}, {300}},
        {{301, 0}, {}},  // the server answers 300 for "301:*"; it is not after 301
        {{10, 12}, {10, 11, 12}},
    };
    for (const auto& c : cases) {
        // Search and fetch must agree on the range. In 301:* the star means 300, and IMAP reads
        // the pair in either order, so message 300 matches on the server; the session has to drop
        // it in both calls.
        auto got = s.uidSearch(c.range);
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(*got, c.want) << c.range.first << ":" << c.range.last;
        std::vector<uint32_t> fetched;
        ASSERT_TRUE(s.uidFetch(c.range, FetchFlags, [&](FetchedMessage&& m) { fetched.push_back(m.uid); }).ok());
        EXPECT_EQ(fetched, c.want) << c.range.first << ":" << c.range.last;
    }
    auto all = s.uidSearch({1, 0});
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), static_cast<size_t>(kCount));
    (void)s.logout();
}

TEST(ImapFetchDovecot, BodiesAndHeadersArePeeked) {
    const auto user = userWithMessages("body", 7);
    Session s(dovecotOptions());
    open(s, user);
    // SELECT and not EXAMINE: a read-only selection would keep \Seen from being set, and the last
    // check would then prove nothing about the fetch.
    ASSERT_TRUE(s.select("INBOX").ok());
    std::vector<FetchedMessage> got;
    // Asked for as 7, 5, 6, but the loop below expects 5, 6, 7: messages come in mailbox order and
    // not in the order of the request.
    Status st = s.uidFetch(std::vector<uint32_t>{7, 5, 6}, FetchBody | FetchHeader | FetchFlags,
                           [&](FetchedMessage&& m) { got.push_back(std::move(m)); });
    ASSERT_TRUE(st.ok()) << st.error().message;
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); ++i) {
        const int n = static_cast<int>(5 + i);
        EXPECT_EQ(got[i].uid, static_cast<uint32_t>(n));
        EXPECT_EQ(got[i].body, fixtureMessage(n));
        // find answers where the empty line's CRLF pair starts, and adding 4 keeps that pair, as a
        // fetched header ends with it.
        EXPECT_EQ(got[i].header, fixtureMessage(n).substr(0, fixtureMessage(n).find("\r\n\r\n") + 4));
    }
    // BODY.PEEK leaves \Seen alone even on a read-write selection.
    std::vector<std::string> flags;
    ASSERT_TRUE(s.uidFetch(Range{5, 5}, FetchFlags, [&](FetchedMessage&& m) { flags = m.flags; }).ok());
    EXPECT_EQ(std::count(flags.begin(), flags.end(), "\\Seen"), 0);
    (void)s.logout();
}

// A relay to Dovecot's plain port that goes silent once the server has sent a few bytes of
// its answer to the first FETCH: a server hung in the middle of a command.
class StallingRelay {
public:
    // Binds to port 0, so the kernel picks a free port, and getsockname reads it back. The socket
    // is listening before the thread starts, so a client may connect as soon as the constructor
    // returns.
    StallingRelay() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 1) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("the stalling relay could not listen on loopback");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // The thread has to end before listen_ is closed, because run() polls and accepts on it. run()
    // looks at stop_ at least every 50 ms while it is polling, which keeps the join short.
    ~StallingRelay() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }

private:
    void run() {
        pollfd lp{listen_, POLLIN, 0};
        // Waits in short steps, so that the destructor can end the thread even when no client ever
        // connects.
        while (!stop_ && ::poll(&lp, 1, 50) <= 0) {}
        if (stop_) return;
        // One client is served for the relay's whole life; a second connection would not be
        // accepted.
        int client = ::accept(listen_, nullptr, nullptr);
        const auto srv = testing::imapServer();
        auto up = dialTCP(srv.host, srv.port, 5s);
        if (client < 0 || !up) return;
        bool stalling = false;
        size_t passed = 0;  // bytes of the FETCH answer let through
        char buf[4096];
        while (!stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {*up, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            if (p[0].revents & (POLLIN | POLLHUP)) {
                ssize_t n = ::read(client, buf, sizeof buf);
                if (n <= 0) break;
                // The flag is set before the command is passed on, so no byte of the answer can
                // get through uncounted.
                if (std::string_view(buf, static_cast<size_t>(n)).find("FETCH") != std::string_view::npos)
                    stalling = true;
                (void)!::write(*up, buf, static_cast<size_t>(n));
            }
            if (p[1].revents & (POLLIN | POLLHUP)) {
                ssize_t n = ::read(*up, buf, sizeof buf);
                if (n <= 0) break;
                size_t give = static_cast<size_t>(n);
                // Lets 40 bytes of the answer through in total. If reads bring 25 and then 100
                // bytes, 25 go out, then min(100, 15) = 15, then none. Later bytes are still read
                // and dropped and the connection stays open, so the client sees silence and not an
                // end of stream.
                if (stalling) give = passed >= 40 ? 0 : std::min(give, 40 - passed);
                passed += stalling ? give : 0;
                if (give) (void)!::write(client, buf, give);
            }
        }
        ::close(client);
        ::close(*up);
    }

    int listen_ = -1;
    int port_ = 0;
    // Atomic because the test's thread sets it while the relay's thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ImapFetchDovecot, ServerThatStopsAnsweringMidFetchTimesOut) {
    // The account is filled straight from Dovecot's TLS port; only the session below goes through
    // the relay.
    const auto user = userWithMessages("stall", 2);
    StallingRelay relay;
    Options o = dovecotOptions();
    o.host = "127.0.0.1";
    o.port = relay.port();
    o.security = Security::None;  // the relay cannot see into TLS
    o.commandTimeout = 2s;
    Session s(o);
    open(s, user);
    ASSERT_TRUE(s.examine("INBOX").ok());
    const auto started = std::chrono::steady_clock::now();
    // The answer has begun when it stops, so the time-out must also work in the middle of a reply
    // and not just before its first byte.
    Status st = s.fetch(Range{1, 0}, kHeaderItems, [](FetchedMessage&&) {});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(s.lastFailure(), Failure::Timeout);
    EXPECT_NE(st.error().message.find("i/o timeout"), std::string::npos) << st.error().message;
    // The lower bound shows that the session waited out its 2 s limit and did not fail for another
    // reason; the upper one shows that it did not hang.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 10s);
    // With an answer cut off halfway, the next bytes could not be matched to a command, so the
    // session must give the connection up.
    EXPECT_FALSE(s.connected());
}

}  // namespace
}  // namespace qv::mail::imap::mailbox_dovecot_test
