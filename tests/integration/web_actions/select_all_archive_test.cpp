// Select-all and bulk archive of a whole inbox view, then the write-back worker: the messages
// leave the IMAP INBOX for the Archive mailbox.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "integration/writeback/writeback_fixture.hpp"
#include "mail/writeback/worker.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/labels.hpp"
#include "web/mail/bulk_handlers.hpp"
#include "web/mail/mailbox_ops_handlers.hpp"

namespace qv::writebacktest::select_all_archive_test {
namespace {

class SelectAllArchive : public WritebackDovecot {
protected:
    // fn alone decides which handler runs: the path is fixed and nothing is routed by it. The
    // caller is set by hand in place of a login.
    http::ResponseWriter call(Result<web::Reply> (web::BulkHandler::*fn)(http::Request&) const,
                              const web::BulkHandler& h, std::string body) {
        http::Request r = http::Request::make("POST", "/api/messages/bulk/archive");
        auth::setCaller(r, user.address, user.address, false);
        r.body = http::Body::fromString(std::move(body));
        http::ResponseWriter w;
        // The lambda holds h and fn by reference, which works because the adapted handler is
        // invoked within this same statement.
        web::adaptReplyHandler([&](http::Request& q) { return (h.*fn)(q); })(r, w);
        return w;
    }
};

TEST_F(SelectAllArchive, WholeInboxReachesTheArchiveMailbox) {
    constexpr int kCount = 12;
    ASSERT_TRUE(store::EnsureSystemLabels(*db.pool(), user.address).ok());
    auto inbox = store::GetLabelBySlug(*db.pool(), user.address, "inbox");
    ASSERT_TRUE(inbox.ok() && *inbox);
    std::vector<int64_t> stored;
    for (int i = 0; i < kCount; ++i) {
        const std::string subject = "sel-" + std::to_string(i);
        const uint32_t uid = deliver(subject);
        // IMAP UIDs start at 1, so 0 cannot name a delivered message. The mapping stored next
        // needs the real UID for the worker to find the message on the server.
        ASSERT_GT(uid, 0u);
        stored.push_back(storeMessage({{"INBOX", uid}}, subject));
    }
    // The INBOX mapping says where a message lies on the server; the label is what the all-ids
    // request selects by, so both are set up.
    ASSERT_TRUE(store::BulkAddLabel(*db.pool(), user.address, stored, (*inbox)->ID).ok());

    std::vector<std::pair<std::string, std::string>> events;
    web::ActionDeps deps;
    deps.store = db.handle();
    // The arguments are views, so their text is copied to be checked after the request has
    // returned.
    deps.broadcast = [&](std::string_view email, std::string_view type, const nlohmann::json&) {
        events.emplace_back(std::string(email), std::string(type));
    };

    // What the page does in select-all mode: the view's ids, then one bulk request.
    web::MailboxOpsHandler ops(deps);
    http::Request idsReq = http::Request::make("GET", "/api/messages/all-ids?label=inbox");
    auth::setCaller(idsReq, user.address, user.address, false);
    http::ResponseWriter idsW;
    web::adaptReplyHandler([&](http::Request& q) { return ops.GetAllMessageIDs(q); })(idsReq, idsW);
    auto ids = nlohmann::json::parse(idsW.body());
    ASSERT_EQ(ids["total"], kCount);

    web::BulkHandler bulk(deps);
    auto w = call(&web::BulkHandler::Archive, bulk, nlohmann::json{{"message_ids", ids["ids"]}}.dump());
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(nlohmann::json::parse(w.body())["archived"], kCount);
    // One event for the whole request, not one for each of the 12 messages.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, "labels_changed");

    mail::writeback::Worker worker(db.handle(), cfg);
    // A single call must move all 12 messages, so the archive has to be queued as one job.
    worker.processOne();

    auto left = uidsIn("INBOX");
    // An unset result would mean a mailbox that could not be listed, which must not pass for an
    // emptied one.
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->empty());
    auto archived = uidsIn("Archive");
    ASSERT_TRUE(archived.has_value());
    EXPECT_EQ(archived->size(), static_cast<size_t>(kCount));
    // Claiming again shows that the queue holds no second job and that the first was not put back
    // for a retry.
    auto job = store::ClaimNextOutboxJob(*db.pool());
    ASSERT_TRUE(job.ok());
    EXPECT_FALSE(*job);  // the one job is done
}

}  // namespace
}  // namespace qv::writebacktest::select_all_archive_test
