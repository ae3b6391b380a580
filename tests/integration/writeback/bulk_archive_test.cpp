/*
 * Loads a Dovecot INBOX with generated mail, maps the messages with even UIDs in the store and
 * archives them all with one IMAPMoveToArchive call. The mailbox has to be filled first, because
 * the mappings are built from the UIDs the server then reports. The outcome is checked on both
 * sides: the server must hold half the mail in each mailbox, and the store must keep no current
 * INBOX mapping for the user.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "integration/writeback/writeback_fixture.hpp"
#include "mail/sync/connector.hpp"
#include "mail/writeback/actions.hpp"
#include "sql/tx.hpp"

namespace qv::writebacktest::bulk_archive_test {
namespace {

// Must stay even: the test expects exactly kFill / 2 messages on each side of the move.
constexpr uint32_t kFill = 40000;

class BulkArchive : public WritebackDovecot {
protected:
    // Fills INBOX with kFill small messages in one doveadm import of a generated mbox.
    void fillInbox() {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("qv-wb-mbox-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        chmod(dir.c_str(), 0777);  // doveadm reads it as the mail user
        const std::filesystem::path file = dir / "inbox";
        {
            // The inner scope closes the stream, so the whole mbox is flushed before doveadm opens
            // it.
            std::ofstream out(file, std::ios::binary);
            for (uint32_t i = 1; i <= kFill; ++i) {
                out << "From bob@example.org Mon Jan  5 10:00:00 2026\n"
                    << "From: bob@example.org\nTo: " << user.address << "\nSubject: bulk " << i
                    << "\nMessage-ID: <bulk-" << i << "@example.org>\n\nmessage " << i << "\n\n";
            }
        }
        chmod(file.c_str(), 0666);
        const int rc =
            runArgv({"doveadm", "-c", testing::serverSetting("DOVECOT_CONFIG"), "import", "-u", user.address,
                     "mbox:" + dir.string() + ":INBOX=" + file.string() + ":INDEX=MEMORY", "", "mailbox", "INBOX"});
        // Runs before the assertion, which returns on failure and would leave the directory
        // behind.
        std::filesystem::remove_all(dir);
        ASSERT_EQ(rc, 0) << "doveadm import failed";
    }

    // One stored message per listed UID, mapped in INBOX; returns the ids.
    std::vector<int64_t> storeMapped(const std::vector<uint32_t>& uids) {
        std::vector<int64_t> ids;
        Status st = sql::withTx(*db.pool(), [&](sql::Tx& tx) -> Status {
            for (uint32_t uid : uids) {
                auto m = tx.exec("INSERT INTO messages (email, subject) VALUES (?, ?)", user.address,
                                 "bulk " + std::to_string(uid));
                if (!m) return m.error();
                const int64_t id = m->lastInsertId;
                if (auto f = tx.exec("INSERT INTO message_flags (email, message_id) VALUES (?, ?)", user.address, id);
                    !f)
                    return f.error();
                if (auto mm = tx.exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) "
                                      "VALUES (?, ?, 'INBOX', ?, TRUE)",
                                      user.address, id, static_cast<int64_t>(uid));
                    !mm)
                    return mm.error();
                // Ids are in the order of `uids`, so ids[i] belongs to uids[i].
                ids.push_back(id);
            }
            return Status::Ok();
        });
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(st.ok()) << st.error().message;
        return ids;
    }
};

// Every other UID, so no two are adjacent: the set cannot collapse into a range and has to be
// sent in several commands to stay under the server's line limit.
TEST_F(BulkArchive, TwentyThousandScatteredMessagesInOneJob) {
    // A fatal failure inside the helper ends only the helper; the size check below stops the test
    // if the import fell short.
    fillInbox();
    auto all = uidsIn("INBOX");
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), kFill);
    std::vector<uint32_t> even;
    for (uint32_t uid : *all)
        if (uid % 2 == 0) even.push_back(uid);
    // With UIDs 1 to 40000 this gives 2, 4, ... 40000, which is 20000 entries.
    ASSERT_EQ(even.size(), kFill / 2);
    const std::vector<int64_t> ids = storeMapped(even);

    Status st = mail::writeback::IMAPMoveToArchive(*db.pool(), user.address, user.password,
                                                   qv::mail::sync::configuredConnector(cfg), ids);
    ASSERT_TRUE(st.ok()) << st.error().message.substr(0, 500);

    auto archived = uidsIn("Archive");
    ASSERT_TRUE(archived.has_value());
    EXPECT_EQ(archived->size(), kFill / 2);
    auto left = uidsIn("INBOX");
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->size(), kFill / 2);
    // ASSERT stops at the first stray UID instead of printing thousands of failures.
    for (uint32_t uid : *left) ASSERT_EQ(uid % 2, 1u) << "an even UID stayed in INBOX";
    auto current = db.pool()->queryRow(
        "SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND mailbox = 'INBOX' AND is_current = TRUE",
        user.address);
    ASSERT_TRUE(current.ok());
    // The -1 fallback makes an unreadable count fail instead of passing as zero.
    EXPECT_EQ(current->int64(0).value_or(-1), 0) << "every moved mapping is demoted";
}

}  // namespace
}  // namespace qv::writebacktest::bulk_archive_test
