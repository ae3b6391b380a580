// Spam and not-spam feedback end to end against Dovecot: mail is delivered and ingested by the
// mailbox synchronisation, reported as spam (the write-back moves it to Junk, later mail from the
// sender is filed as spam at ingest), then marked not spam (back to INBOX); new mail from the
// sender and from anyone else then stays in the inbox.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "integration/writeback/writeback_fixture.hpp"
#include "mail/live/live.hpp"
#include "mail/sync/mailbox_sync.hpp"
#include "mail/writeback/worker.hpp"
#include "store/mail/filter_rules.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/mailbox_labels.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "store/mail/messages.hpp"
#include "web/mail/spam_handlers.hpp"

namespace qv::writebacktest::spam_feedback_dovecot_test {
namespace {

class SpamFeedbackDovecot : public WritebackDovecot {
protected:
    void SetUp() override {
        WritebackDovecot::SetUp();
        ASSERT_TRUE(store::EnsureSystemLabels(*db.pool(), user.address).ok());
    }

    // Delivers into INBOX and ingests the INBOX; the stored id of the message.
    int64_t arrive(const std::string& subject, const std::string& from) {
        testing::deliverMessage(user.address, message(subject, from));
        auto s = open();
        EXPECT_TRUE(mail::sync::syncMailbox(*db.pool(), *s, user.address, "INBOX").ok());
        (void)s->logout();
        auto id = store::GetMessageByEmailAndMessageID(*db.pool(), user.address, "<" + subject + "@example.org>");
        EXPECT_TRUE(id.ok() && *id > 0) << subject;
        return id.ok() ? *id : 0;
    }

    int call(Result<web::Reply> (web::SpamHandler::*fn)(http::Request&) const, std::string_view target) {
        web::ActionDeps deps;
        deps.store = db.handle();
        web::SpamHandler h(deps);
        http::Request r = http::Request::make("POST", target);
        auth::setCaller(r, user.address, user.address, false);
        http::ResponseWriter w;
        web::adaptReplyHandler([&](http::Request& q) { return (h.*fn)(q); })(r, w);
        EXPECT_EQ(w.status(), 200) << w.body();
        return w.status();
    }

    // Runs the write-back queue dry.
    void drain() {
        mail::writeback::Worker worker(db.handle(), cfg);
        for (int i = 0; i < 10; ++i) {
            auto pending = db.pool()->queryRow("SELECT COUNT(*) FROM imap_outbox WHERE status = 'pending'");
            ASSERT_TRUE(pending.ok());
            auto n = pending->int64(0);
            if (!n || *n == 0) return;
            worker.processOne();
        }
    }

    bool labelled(int64_t id, std::string_view slug) {
        return store::HasLabel(*db.pool(), user.address, id, slug).first;
    }
};

TEST_F(SpamFeedbackDovecot, ReportThenTakeBack) {
    const int64_t pills = arrive("pills", R"("Bob" <BOB@X.COM>)");
    ASSERT_TRUE(labelled(pills, "inbox"));
    ASSERT_EQ(uidsIn("INBOX")->size(), 1u);

    call(&web::SpamHandler::MarkSpam, "/api/messages/spam?id=" + std::to_string(pills));
    auto rules = store::GetFilters(*db.pool(), user.address);
    ASSERT_TRUE(rules.ok());
    ASSERT_EQ(rules->size(), 1u);
    EXPECT_EQ((*rules)[0].Name, "Spam Senders");
    EXPECT_EQ((*rules)[0].Conditions, R"([{"field":"from","operator":"contains","value":"bob@x.com"}])");
    drain();
    EXPECT_TRUE(uidsIn("INBOX")->empty());
    EXPECT_EQ(uidsIn("Junk")->size(), 1u);

    // While the rule stands, Bob's next message is filed as spam at ingest.
    const int64_t more = arrive("more-pills", "Bob <bob@x.com>");
    EXPECT_TRUE(labelled(more, "spam"));
    EXPECT_FALSE(labelled(more, "inbox"));
    drain();

    // Not spam: back to the inbox, here and on the server.
    call(&web::SpamHandler::MarkHam, "/api/messages/ham?id=" + std::to_string(pills));
    drain();
    EXPECT_TRUE(labelled(pills, "inbox"));
    EXPECT_FALSE(labelled(pills, "spam"));
    auto inbox = uidsIn("INBOX");
    ASSERT_TRUE(inbox.has_value());
    // Pills is back; more-pills never left (filing at ingest changes the store only).
    EXPECT_EQ(inbox->size(), 2u);
    EXPECT_TRUE(uidsIn("Junk")->empty());
    EXPECT_TRUE(current(pills, "INBOX"));
    rules = store::GetFilters(*db.pool(), user.address);
    ASSERT_TRUE(rules.ok());
    ASSERT_EQ(rules->size(), 1u);  // "Spam Senders" went with its last sender
    EXPECT_EQ((*rules)[0].Name, "Allowed Senders");
    EXPECT_EQ((*rules)[0].Conditions, R"([{"field":"from","operator":"equals","value":"bob@x.com"}])");

    // New mail from Bob and from someone unrelated stays in the inbox.
    for (auto [subject, from] :
         {std::pair{"lunch", "Carol <carol@elsewhere.example>"}, std::pair{"hello-again", "Bob <bob@x.com>"}}) {
        const int64_t id = arrive(subject, from);
        EXPECT_TRUE(labelled(id, "inbox")) << subject;
        EXPECT_FALSE(labelled(id, "spam")) << subject;
        auto m = store::GetMessage(*db.pool(), user.address, id);
        ASSERT_TRUE(m.ok() && *m);
        EXPECT_FALSE((*m)->IsArchived) << subject;
    }
}

// What the new-mail loop does on an IDLE wake: the new-mail check, presence reconciliation with
// catch-up, archive enforcement.
void idleWake(const std::shared_ptr<store::Handle>& handle, const std::string& email, mail::imap::Session& s) {
    mail::live::LiveEnv env;
    env.store = handle;
    env.ops = mail::live::defaultMailOps(handle, nullptr, nullptr);
    env.isMine = [](std::string_view) { return true; };
    auto sel = s.select("INBOX");
    ASSERT_TRUE(sel.ok());
    ASSERT_TRUE(mail::live::checkNewMessages(env, email, s, *sel).ok());
    auto again = s.select("INBOX");
    ASSERT_TRUE(again.ok());
    (void)mail::live::reconcileINBOXPresence(env, email, s, &*again, true);
    mail::live::enforceArchiveOnIMAP(env, email, s);
}

// Moved to Junk here, the Junk folder synchronised, then taken back: the server's INBOX gets
// the message, and the store agrees after the next synchronisation and IDLE wake.
TEST_F(SpamFeedbackDovecot, NotSpamBringsAMessageTheApplicationFiledInJunkBackToTheServersInbox) {
    const int64_t id = arrive("spammy", "Mallory <mallory@x.example>");
    call(&web::SpamHandler::MarkSpam, "/api/messages/spam?id=" + std::to_string(id));
    drain();
    ASSERT_EQ(uidsIn("Junk")->size(), 1u);
    {
        auto s = open();
        ASSERT_TRUE(mail::sync::syncMailbox(*db.pool(), *s, user.address, "Junk").ok());
        idleWake(db.handle(), user.address, *s);
        (void)s->logout();
    }

    call(&web::SpamHandler::MarkHam, "/api/messages/ham?id=" + std::to_string(id));
    drain();
    auto failed = db.pool()->queryRow("SELECT COUNT(*) FROM imap_outbox WHERE status <> 'done'");
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ(failed->int64(0).value_or(-1), 0);
    EXPECT_TRUE(uidsIn("Junk")->empty());
    const auto inbox = uidsIn("INBOX");
    ASSERT_TRUE(inbox.has_value());
    ASSERT_EQ(inbox->size(), 1u);

    auto s = open();
    ASSERT_TRUE(mail::sync::syncMailbox(*db.pool(), *s, user.address, "INBOX").ok());
    idleWake(db.handle(), user.address, *s);
    ASSERT_TRUE(mail::sync::syncMailbox(*db.pool(), *s, user.address, "Junk").ok());
    idleWake(db.handle(), user.address, *s);
    (void)s->logout();

    EXPECT_TRUE(labelled(id, "inbox"));
    EXPECT_FALSE(labelled(id, "spam"));
    EXPECT_TRUE(current(id, "INBOX"));
    EXPECT_FALSE(current(id, "Junk"));
    auto mapped = store::GetCurrentINBOXMappings(*db.pool(), user.address);
    ASSERT_TRUE(mapped.ok());
    ASSERT_EQ(mapped->size(), 1u);
    EXPECT_EQ((*mapped)[0].MessageID, id);
    EXPECT_EQ(static_cast<uint32_t>((*mapped)[0].UID), inbox->front());
    EXPECT_EQ(uidsIn("INBOX")->size(), 1u);  // nothing moved it on again
}

}  // namespace
}  // namespace qv::writebacktest::spam_feedback_dovecot_test
