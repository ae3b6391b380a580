#include "mail/sync/body_fetch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "integration/sync/sync_fixture.hpp"
#include "integration/writeback/capability_proxy.hpp"
#include "mail/imap/session.hpp"
#include "mail/sync/connector.hpp"
#include "mail/sync/warm_sessions.hpp"
#include "sql/connect.hpp"
#include "store/accounts.hpp"
#include "store/mail/attachments.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "store/mail/messages.hpp"
#include "support/log_capture.hpp"
#include "support/store_db.hpp"
#include "support/test_servers.hpp"

namespace qv::mail::sync::body_fetch_test {
namespace {

// "%PDF-1.4\n" + a binary byte run, base64 in the message below.
const std::string kPdfBytes = std::string("%PDF-1.4\n") + std::string("\x00\x01\xfe\xff", 4) + "%%EOF\n";
constexpr std::string_view kPdfBase64 = "JVBERi0xLjQKAAH+/yUlRU9GCg==";
// A 1x1 GIF.
constexpr std::string_view kGifBase64 = "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";

std::string htmlWithPdf(const std::string& to) {
    return "From: Bob <bob@example.org>\r\nTo: " + to +
           "\r\nSubject: Report\r\nMessage-ID: <report-1@example.org>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
           "--outer\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
           "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nPlain report text\r\n"
           "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>The <b>report</b> is attached.</p>\r\n"
           "--alt--\r\n"
           "--outer\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
           "Content-Disposition: attachment; filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           std::string(kPdfBase64) + "\r\n--outer--\r\n";
}

std::string htmlWithInlineImage(const std::string& to) {
    return "From: bob@example.org\r\nTo: " + to +
           "\r\nSubject: Logo\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
           "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p><img src=\"cid:logo@x\"></p>\r\n"
           "--rel\r\nContent-Type: image/gif\r\nContent-ID: <logo@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           std::string(kGifBase64) + "\r\n--rel--\r\n";
}

class BodyFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = qv::testing::imapServer();
        user = qv::testing::freshMailUser("bodyfetch");
        config::MailServerSettings ms;
        ms.IMAPHost = server.host;
        ms.IMAPPort = server.port;
        ms.IMAPTLS = false;
        cfg.SetMailServer(ms);
        ASSERT_TRUE(store::CreateUser(*db.pool(), user.address, "Ann", "sealed", false).ok());
        sessions = warmSessionsFor(cfg);
    }

    static std::unique_ptr<WarmSessions> warmSessionsFor(const config::Config& c, WarmSessionOptions opts = {}) {
        return std::make_unique<WarmSessions>(configuredConnector(std::make_shared<const config::Config>(c)),
                                              std::move(opts));
    }

    std::unique_ptr<imap::Session> open() {
        imap::Options o;
        o.host = server.host;
        o.port = server.port;
        o.security = imap::Security::None;
        auto s = std::make_unique<imap::Session>(o);
        EXPECT_TRUE(s->connect().ok());
        EXPECT_TRUE(s->login(user.address, user.password).ok());
        return s;
    }

    // Delivers the message and returns its UID in the mailbox (the newest one there).
    int64_t deliver(const std::string& rfc822, const std::string& mailbox = "INBOX") {
        qv::testing::deliverMessage(user.address, rfc822, mailbox);
        auto s = open();
        EXPECT_TRUE(s->examine(mailbox).ok());
        auto uids = s->uidSearch({1, 0});
        EXPECT_TRUE(uids && !uids->empty());
        (void)s->logout();
        return uids && !uids->empty() ? uids->back() : 0;
    }

    // A message row and its mappings, as header ingest leaves them (no body).
    int64_t storeMessage(const std::vector<std::pair<std::string, int64_t>>& mappings) {
        auto id = store::InsertMessage(*db.pool(), user.address, "<m@x>", "", "", "Report", "bob@example.org", "Bob",
                                       "[]", "[]", "", std::nullopt, 100, std::nullopt);
        if (!id) ADD_FAILURE() << id.error().message;
        if (!id) return 0;
        EXPECT_TRUE(store::InsertMessageFlags(*db.pool(), user.address, *id, false, false, false, false, false).ok());
        for (const auto& [mb, uid] : mappings)
            EXPECT_TRUE(store::InsertMessageMailbox(*db.pool(), user.address, *id, mb, uid).ok());
        return *id;
    }

    store::Message stored(int64_t id) {
        auto m = store::GetMessage(*db.pool(), user.address, id);
        EXPECT_TRUE(m && *m);
        return m && *m ? **m : store::Message{};
    }

    qv::testing::StoreDB db;
    qv::testing::ImapServer server;
    qv::testing::MailUser user;
    config::Config cfg;
    std::unique_ptr<WarmSessions> sessions;
};

TEST_F(BodyFetchTest, StoresHtmlBodyAndPdfAttachmentWithoutMarkingSeen) {
    const int64_t uid = deliver(htmlWithPdf(user.address));
    const int64_t id = storeMessage({{"INBOX", uid}});
    qv::testing::LogCapture logs;

    auto got = FetchMessageBody(*db.pool(), *sessions, user.address, user.password, id);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->HTML.find("<p>The <b>report</b> is attached.</p>") != std::string::npos, true) << got->HTML;
    EXPECT_NE(got->Text.find("Plain report text"), std::string::npos);

    store::Message m = stored(id);
    EXPECT_TRUE(m.BodyFetched);
    EXPECT_EQ(m.BodyHTML, got->HTML);
    EXPECT_EQ(m.BodyText, got->Text);
    EXPECT_TRUE(m.HasAttachments);

    auto atts = store::GetAttachments(*db.pool(), user.address, id);
    ASSERT_TRUE(atts);
    ASSERT_EQ(atts->size(), 1u);
    EXPECT_EQ((*atts)[0].Filename, "report.pdf");
    EXPECT_EQ((*atts)[0].ContentType, "application/pdf");
    auto content = store::GetAttachmentContent(*db.pool(), user.address, (*atts)[0].ID);
    ASSERT_TRUE(content && content->Content);
    EXPECT_EQ(*content->Content, kPdfBytes);
    EXPECT_EQ(logs.count(fmt::format("[sync] {}: stored 1 file attachments for message {}", user.address, id)), 1u);
    EXPECT_EQ(logs.count(fmt::format("[sync] {}: fetched body for message {} text={} html={} inline=0 files=1",
                                     user.address, id, got->Text.size(), got->HTML.size())),
              1u);
    EXPECT_EQ(logs.text().find(user.password), std::string::npos);

    // A second fetch stores no second copy but sets the flag again.
    ASSERT_TRUE(store::SetHasAttachments(*db.pool(), user.address, id, false).ok());
    ASSERT_TRUE(FetchMessageBody(*db.pool(), *sessions, user.address, user.password, id));
    EXPECT_EQ(store::GetAttachments(*db.pool(), user.address, id)->size(), 1u);
    EXPECT_TRUE(stored(id).HasAttachments);

    // Peeking fetches leave the message unseen.
    auto s = open();
    ASSERT_TRUE(s->examine("INBOX").ok());
    bool seen = true;
    ASSERT_TRUE(s->uidFetch(std::vector<uint32_t>{static_cast<uint32_t>(uid)}, imap::FetchFlags,
                            [&](imap::FetchedMessage&& fm) { seen = fm.hasFlag("\\Seen"); })
                    .ok());
    EXPECT_FALSE(seen);
    (void)s->logout();
}

TEST_F(BodyFetchTest, MovedMessageComesFromALaterMapping) {
    {
        auto s = open();
        ASSERT_TRUE(s->createMailbox("Archive").ok());
        (void)s->logout();
    }
    const int64_t archived = deliver(htmlWithPdf(user.address), "Archive");
    const int64_t uid = deliver(htmlWithPdf(user.address));
    // Oldest first: a mailbox that no longer exists, a UID another client moved away, an
    // unusable row, then the current copy.
    const int64_t id = storeMessage({{"Vanished", 7}, {"Archive", archived + 100}, {"Drafts", 0}, {"INBOX", uid}});

    auto got = FetchMessageBody(*db.pool(), *sessions, user.address, user.password, id);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_NE(got->HTML.find("report"), std::string::npos);
    EXPECT_TRUE(stored(id).BodyFetched);
}

TEST_F(BodyFetchTest, FailuresBeforeASourceIsFetched) {
    const int64_t uid = deliver(htmlWithPdf(user.address));
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, int64_t>> mappings;
        bool badServer;
        std::string error;  // %ID% stands for the message id
    };
    const Case cases[] = {
        // No usable mapping: fails before connecting (the bad server would say "imap connect").
        {"no mapping", {}, true, "no IMAP mailbox mapping for message %ID%"},
        {"unusable mappings", {{"INBOX", 0}, {"", uid}}, true, "no IMAP mailbox mapping for message %ID%"},
        {"server down", {{"INBOX", uid}}, true, "imap connect: "},
        {"last mapping's error",
         {{"Vanished", 3}, {"INBOX", uid + 500}},
         false,
         fmt::format("empty RFC822 source for uid={} in INBOX", uid + 500)},
        // Places of their own: the store keeps one current message per mailbox and UID.
        {"select error", {{"INBOX", uid + 501}, {"Vanished", 4}}, false, "select Vanished: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t id = storeMessage(c.mappings);
        config::Config use = cfg;
        if (c.badServer) {
            auto ms = use.MailServer();
            ms.IMAPPort = 1;  // nothing listens there
            use.SetMailServer(ms);
        }
        auto got = FetchMessageBody(*db.pool(), *warmSessionsFor(use), user.address, user.password, id);
        ASSERT_FALSE(got);
        std::string want = c.error;
        if (auto p = want.find("%ID%"); p != std::string::npos) want.replace(p, 4, std::to_string(id));
        EXPECT_EQ(got.error().message.substr(0, want.size()), want) << got.error().message;
        EXPECT_EQ(got.error().message.find(user.password), std::string::npos);
        EXPECT_FALSE(stored(id).BodyFetched);
    }
}

TEST_F(BodyFetchTest, InlineImagesOnlySetTheFlagAndAreStoredOnce) {
    const int64_t uid = deliver(htmlWithInlineImage(user.address));
    const int64_t id = storeMessage({{"INBOX", uid}});
    ASSERT_TRUE(FetchMessageBody(*db.pool(), *sessions, user.address, user.password, id));
    EXPECT_TRUE(stored(id).HasAttachments);
    auto inl = store::GetInlineAttachments(*db.pool(), user.address, id);
    ASSERT_TRUE(inl);
    ASSERT_EQ(inl->size(), 1u);
    EXPECT_EQ((*inl)[0].ContentID, "logo@x");
    EXPECT_EQ((*inl)[0].ContentType, "image/gif");
    ASSERT_TRUE(FetchMessageBody(*db.pool(), *sessions, user.address, user.password, id));
    EXPECT_EQ(store::GetInlineAttachments(*db.pool(), user.address, id)->size(), 1u);
}

TEST_F(BodyFetchTest, HeadersAndRawSource) {
    const std::string raw = htmlWithPdf(user.address);
    const int64_t uid = deliver(raw);
    const int64_t id = storeMessage({{"INBOX", uid}});
    auto hdr = FetchMessageHeaders(*db.pool(), *sessions, user.address, user.password, id);
    ASSERT_TRUE(hdr) << hdr.error().message;
    EXPECT_NE(hdr->find("Subject: Report\r\n"), std::string::npos);
    EXPECT_EQ(hdr->find("Plain report text"), std::string::npos);
    auto src = DumpMessageRaw(*db.pool(), *sessions, user.address, user.password, id);
    ASSERT_TRUE(src) << src.error().message;
    EXPECT_NE(src->find(std::string(kPdfBase64)), std::string::npos);

    const int64_t none = storeMessage({{"INBOX", uid + 900}});
    auto missing = DumpMessageRaw(*db.pool(), *sessions, user.address, user.password, none);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, fmt::format("no mapping yielded a body for message {}", none));
    const int64_t zero = storeMessage({{"INBOX", 0}});
    EXPECT_EQ(FetchMessageHeaders(*db.pool(), *sessions, user.address, user.password, zero).error().message,
              fmt::format("missing mailbox/uid for message {}", zero));
}

// Lazy fetches of one account share one warm session: the second open costs no new login, and
// a session the server dropped meanwhile is noticed before use and replaced.
TEST_F(BodyFetchTest, WarmSessionIsReusedAndRedialledAfterTheServerDropsIt) {
    const int64_t first = storeMessage({{"INBOX", deliver(htmlWithPdf(user.address))}});
    const int64_t second = storeMessage({{"INBOX", deliver(htmlWithInlineImage(user.address))}});

    ASSERT_TRUE(FetchMessageBody(*db.pool(), *sessions, user.address, user.password, first));
    EXPECT_EQ(sessions->dials(), 1u);
    EXPECT_EQ(sessions->idleCount(), 1u);
    auto got = FetchMessageBody(*db.pool(), *sessions, user.address, user.password, second);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_NE(got->HTML.find("cid:logo@x"), std::string::npos);
    ASSERT_TRUE(FetchMessageHeaders(*db.pool(), *sessions, user.address, user.password, first));
    ASSERT_TRUE(DumpMessageRaw(*db.pool(), *sessions, user.address, user.password, second));
    EXPECT_EQ(sessions->dials(), 1u);

    qv::synctest::doveadm({"kick", user.address});
    got = FetchMessageBody(*db.pool(), *sessions, user.address, user.password, first);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_NE(got->HTML.find("report"), std::string::npos);
    EXPECT_EQ(sessions->dials(), 2u);
    EXPECT_EQ(sessions->idleCount(), 1u);
}

// The server can drop a warm session after the NOOP that checked it and before the command (an
// idle logout, a kick): each fetch then runs once more on a new session. A session dialled for
// the call gets no second try.
TEST_F(BodyFetchTest, AWarmSessionCutAfterItsCheckIsReplacedOnce) {
    qv::writebacktest::CapabilityProxy proxy(server.host, server.port, {});
    config::Config viaProxy;
    config::MailServerSettings ms;
    ms.IMAPHost = server.host;
    ms.IMAPPort = proxy.port();
    ms.IMAPTLS = false;
    viaProxy.SetMailServer(ms);
    auto warm = warmSessionsFor(viaProxy);
    const int64_t id = storeMessage({{"INBOX", deliver(htmlWithPdf(user.address))}});
    ASSERT_TRUE(FetchMessageBody(*db.pool(), *warm, user.address, user.password, id));
    ASSERT_EQ(warm->dials(), 1u);

    using Fetch = std::function<bool(WarmSessions&)>;
    const std::vector<std::pair<std::string, Fetch>> cases = {
        {"body",
         [&](WarmSessions& w) { return FetchMessageBody(*db.pool(), w, user.address, user.password, id).ok(); }},
        {"headers",
         [&](WarmSessions& w) { return FetchMessageHeaders(*db.pool(), w, user.address, user.password, id).ok(); }},
        {"raw", [&](WarmSessions& w) { return DumpMessageRaw(*db.pool(), w, user.address, user.password, id).ok(); }},
    };
    uint64_t dials = warm->dials();
    for (const auto& [name, fetch] : cases) {
        SCOPED_TRACE(name);
        proxy.cutAtNext("UID FETCH");
        EXPECT_TRUE(fetch(*warm));
        EXPECT_EQ(warm->dials(), ++dials);
        EXPECT_EQ(warm->idleCount(), 1u);
    }

    auto cold = warmSessionsFor(viaProxy);
    proxy.cutAtNext("UID FETCH");
    auto got = FetchMessageBody(*db.pool(), *cold, user.address, user.password, id);
    EXPECT_FALSE(got);
    EXPECT_EQ(cold->dials(), 1u);
    EXPECT_EQ(cold->idleCount(), 0u);
}

// A session that carried a huge message is not kept: its buffers would stay that large while
// it waits warm.
// A huge message comes in pieces, so its session's buffers never grow past one piece and the
// session stays warm for the next message; the body arrives whole.
TEST_F(BodyFetchTest, AHugeMessageComesInPiecesAndItsSessionStaysWarm) {
    std::string text;
    const std::string line = std::string(98, 'x') + "\r\n";
    while (text.size() < (5u << 20)) text += line;
    const std::string huge = "From: a@example.test\r\nTo: " + user.address +
                             "\r\nSubject: log\r\nMessage-ID: <huge@example.test>\r\n\r\n" + text;
    const int64_t big = storeMessage({{"INBOX", deliver(huge)}});
    const int64_t small = storeMessage({{"INBOX", deliver(htmlWithPdf(user.address))}});

    auto got = FetchMessageBody(*db.pool(), *sessions, user.address, user.password, big);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Text.size(), text.size());
    EXPECT_TRUE(got->Text == text);
    EXPECT_EQ(sessions->idleCount(), 1u);
    ASSERT_TRUE(FetchMessageBody(*db.pool(), *sessions, user.address, user.password, small));
    EXPECT_EQ(sessions->dials(), 1u);
    EXPECT_EQ(sessions->idleCount(), 1u);
}

// An opening shows the body cut to a display limit, either as the fetch returns it or as the
// store reads it back: every way gives the same text, also from a store opened anew (as after a
// restart) and from the one fetch again that a body stored empty gets per process. NUL bytes
// and bytes that are not UTF-8 are the bodies that used to read back otherwise (SQLite ends a
// text at its first NUL; Dovecot sends NULs as 0x80 bytes, which the cut stepped back over).
TEST_F(BodyFetchTest, ABodyShowsTheSameTextEveryWayItIsRead) {
    constexpr size_t kLimit = 64;
    struct Case {
        std::string name;
        std::string body;  // after the header block; headers say how it is encoded
        bool base64;
        std::string shown;
    };
    const Case cases[] = {
        {"only NULs", std::string(64, 'A'), true, ""},
        {"a NUL inside", "SGVsbG8AV29ybGQ=", true, "HelloWorld"},
        {"NULs past the cut, sent as 0x80", "Hi " + std::string(300, '\0') + "\r\n", false, "Hi \xEF\xBF\xBD\r\n"},
        {"not UTF-8", "caf\xE9 cr\xE8me\r\n", false, "caf\xEF\xBF\xBD cr\xEF\xBF\xBDme\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string msg = "From: bob@example.org\r\nTo: " + user.address +
                                "\r\nSubject: Odd body\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n" +
                                (c.base64 ? "Content-Transfer-Encoding: base64\r\n" : "") + "\r\n" + c.body +
                                (c.base64 ? "\r\n" : "");
        const int64_t id = storeMessage({{"INBOX", deliver(msg)}});
        auto shownOnFetch = [&] {
            auto got = FetchMessageBody(*db.pool(), *sessions, user.address, user.password, id);
            EXPECT_TRUE(got) << got.error().message;
            std::string text = got ? got->Text : std::string("(failed)");
            store::CutShownBody(text, kLimit);
            return text;
        };
        auto shownFromStore = [&](sql::Pool& pool) {
            auto m = store::GetMessage(pool, user.address, id, kLimit);
            EXPECT_TRUE(m && *m);
            return m && *m ? (*m)->BodyText : std::string("(failed)");
        };
        EXPECT_EQ(shownOnFetch(), c.shown) << "the opening that fetched it";
        EXPECT_EQ(shownFromStore(*db.pool()), c.shown) << "a later opening";
        EXPECT_EQ(shownFromStore(*qv::testing::openSQLiteStore(db.path()).pool), c.shown) << "after a restart";
        EXPECT_EQ(shownOnFetch(), c.shown) << "fetched once more";
        EXPECT_EQ(shownFromStore(*db.pool()), c.shown) << "read back after that";
    }
}

TEST_F(BodyFetchTest, WarmSessionLeaseRules) {
    using namespace std::chrono_literals;
    std::atomic<int64_t> skewMs{0};
    WarmSessionOptions opts;
    opts.idleTimeout = 60s;
    opts.now = [&] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(skewMs.load()); };
    auto pool = warmSessionsFor(cfg, opts);

    {  // two fetches at once: a second session, logged out when the first is back
        auto a = pool->acquire(user.address, user.password);
        auto b = pool->acquire(user.address, user.password);
        ASSERT_TRUE(a && b);
        EXPECT_FALSE(a->reused());
        EXPECT_FALSE(b->reused());
    }
    EXPECT_EQ(pool->dials(), 2u);
    EXPECT_EQ(pool->idleCount(), 1u);

    {  // another password never gets the session: it dials and the server refuses it
        auto wrong = pool->acquire(user.address, "not-the-password");
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().message.find("not-the-password"), std::string::npos);
    }
    EXPECT_EQ(pool->idleCount(), 0u);
    {
        auto l = pool->acquire(user.address, user.password);
        ASSERT_TRUE(l);
        EXPECT_FALSE(l->reused());
    }
    {
        auto l = pool->acquire(user.address, user.password);
        ASSERT_TRUE(l);
        EXPECT_TRUE(l->reused());
    }

    // Idle past the time-out: logged out, and the next fetch dials again.
    const uint64_t before = pool->dials();
    skewMs = 61000;
    pool->closeIdle();
    EXPECT_EQ(pool->idleCount(), 0u);
    auto l = pool->acquire(user.address, user.password);
    ASSERT_TRUE(l);
    EXPECT_FALSE(l->reused());
    EXPECT_EQ(pool->dials(), before + 1);
}

}  // namespace
}  // namespace qv::mail::sync::body_fetch_test
