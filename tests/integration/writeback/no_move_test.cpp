// Moves on a server that does not offer MOVE (or not UIDPLUS either): the Dovecot fixture
// behind a proxy that hides those capabilities.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "integration/writeback/capability_proxy.hpp"
#include "integration/writeback/writeback_fixture.hpp"
#include "mail/sync/connector.hpp"
#include "mail/writeback/actions.hpp"

namespace qv::writebacktest::no_move_test {
namespace {

using namespace qv::mail::writeback;

bool holds(const std::optional<std::vector<uint32_t>>& list, uint32_t uid) {
    return list && std::find(list->begin(), list->end(), uid) != list->end();
}

class WritebackHiddenCaps : public WritebackDovecot {
protected:
    // The actions reach the server through a proxy hiding `hidden`; the test's own sessions
    // (open(), uidsIn()) still talk to Dovecot directly.
    void hide(std::vector<std::string> hidden) {
        proxy = std::make_unique<CapabilityProxy>(server.host, server.port, std::move(hidden));
        config::MailServerSettings ms = cfg->MailServer();
        ms.IMAPPort = proxy->port();
        cfg->SetMailServer(ms);
    }
    // Another client flags a message \Deleted and leaves it for its own expunge.
    void flagDeletedElsewhere(uint32_t uid) {
        auto other = open();
        ASSERT_TRUE(other->select("INBOX").ok());
        ASSERT_TRUE(other->uidStore({uid}, mail::imap::Session::FlagMode::Add, {"\\Deleted"}).ok());
        (void)other->logout();
    }
    std::unique_ptr<CapabilityProxy> proxy;
};

// Without MOVE the move is UID COPY, \Deleted and UID EXPUNGE of exactly the moved UIDs: the
// other client's \Deleted message in the same mailbox stays.
TEST_F(WritebackHiddenCaps, WithoutMoveOnlyTheMovedMessagesAreExpunged) {
    hide({"MOVE"});
    const uint32_t mine = deliver("to trash"), theirs = deliver("deleted elsewhere");
    flagDeletedElsewhere(theirs);
    const int64_t id = storeMessage({{"INBOX", mine}});
    const int64_t ids[] = {id};

    Status st = IMAPMoveToTrash(*db.pool(), user.address, user.password, qv::mail::sync::configuredConnector(cfg), ids);
    ASSERT_TRUE(st.ok()) << st.error().message;
    auto inbox = uidsIn("INBOX");
    EXPECT_FALSE(holds(inbox, mine));
    EXPECT_TRUE(holds(inbox, theirs)) << "another client's \\Deleted message was expunged";
    EXPECT_EQ(uidsIn("Trash")->size(), 1u);
    EXPECT_FALSE(current(id, "INBOX"));
}

// With neither MOVE nor UIDPLUS there is no way to remove only our messages: the move fails
// before anything is copied, so no duplicate is left behind, and the job is retried.
TEST_F(WritebackHiddenCaps, WithoutMoveOrUIDPlusTheMoveFailsWithoutCopying) {
    hide({"MOVE", "UIDPLUS"});
    const uint32_t mine = deliver("to archive"), theirs = deliver("deleted elsewhere");
    flagDeletedElsewhere(theirs);
    const int64_t id = storeMessage({{"INBOX", mine}});
    const int64_t ids[] = {id};

    Status st =
        IMAPMoveToArchive(*db.pool(), user.address, user.password, qv::mail::sync::configuredConnector(cfg), ids);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "move INBOX -> Archive: move failed: server offers neither MOVE nor UIDPLUS");
    auto inbox = uidsIn("INBOX");
    EXPECT_TRUE(holds(inbox, mine));
    EXPECT_TRUE(holds(inbox, theirs));
    EXPECT_TRUE(uidsIn("Archive")->empty());
    EXPECT_TRUE(current(id, "INBOX")) << "a failed move keeps the mapping current";
}

}  // namespace
}  // namespace qv::writebacktest::no_move_test
