// Mark all read on a large inbox: the store changes at once, one write-back job sets \Seen on
// every one of the messages on the server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "integration/sync/sync_fixture.hpp"
#include "integration/writeback/writeback_fixture.hpp"
#include "mail/sync/mailbox_sync.hpp"
#include "mail/writeback/worker.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/labels.hpp"
#include "web/mail/mailbox_ops_handlers.hpp"

namespace qv::writebacktest::mark_all_read_test {
namespace {

// The messages get into the store through a sync of the IMAP mailbox, so the worker later acts on
// UIDs the server itself gave out.
TEST_F(WritebackDovecot, MarkAllReadSetsSeenOnEveryMessageOnTheServer) {
    constexpr int kCount = 2000;
    std::vector<std::string> msgs;
    for (int i = 1; i <= kCount; ++i) msgs.push_back(synctest::testMessage(user.address, "all-read", i));
    synctest::importMessages(user.address, "INBOX", msgs);
    // The request below picks its messages by label=inbox, so the system labels are put in place
    // before the sync stores anything.
    ASSERT_TRUE(store::EnsureSystemLabels(*db.pool(), user.address).ok());
    {
        auto s = open();
        ASSERT_TRUE(mail::sync::syncMailbox(*db.pool(), *s, user.address, "INBOX").ok());
        (void)s->logout();
    }

    web::ActionDeps deps;
    deps.store = db.handle();
    web::MailboxOpsHandler ops(deps);
    http::Request r = http::Request::make("POST", "/api/mailbox/mark-all-read?label=inbox");
    auth::setCaller(r, user.address, user.address, false);
    http::ResponseWriter w;
    web::adaptReplyHandler([&](http::Request& q) { return ops.MarkAllRead(q); })(r, w);
    ASSERT_EQ(w.status(), 200) << w.body();
    // COUNT gives a row even when nothing matches, so success is a readable 0; a value that cannot
    // be read becomes -1 and fails.
    auto unread =
        db.pool()->queryRow("SELECT COUNT(*) FROM message_flags WHERE email = ? AND is_read = FALSE", user.address);
    ASSERT_TRUE(unread.ok());
    EXPECT_EQ(unread->int64(0).value_or(-1), 0);

    mail::writeback::Worker worker(db.handle(), cfg);
    // Start is not called, so no thread polls the queue: this one call has to carry the change for
    // all 2000 messages.
    worker.processOne();
    // The comparison yields 0 or 1, so SUM counts finished jobs. Over no rows SUM is NULL, which
    // is read as -1 and fails.
    auto done =
        db.pool()->queryRow("SELECT COUNT(*), SUM(status = 'done') FROM imap_outbox WHERE email = ?", user.address);
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(done->int64(0).value_or(-1), 1);  // one job for the whole label
    EXPECT_EQ(done->int64(1).value_or(-1), 1);

    auto s = open();
    ASSERT_TRUE(s->examine("INBOX").ok());
    size_t seen = 0, total = 0;
    // Counting answers beside flags tells a message missing from the fetch (total 1999) from one
    // returned without \Seen (total 2000, seen 1999).
    ASSERT_TRUE(s->uidFetch(mail::imap::Range{1, 0}, mail::imap::FetchFlags, [&](mail::imap::FetchedMessage&& m) {
                     ++total;
                     if (m.hasFlag("\\Seen")) ++seen;
                 }).ok());
    (void)s->logout();
    EXPECT_EQ(total, static_cast<size_t>(kCount));
    EXPECT_EQ(seen, static_cast<size_t>(kCount));
}

}  // namespace
}  // namespace qv::writebacktest::mark_all_read_test
