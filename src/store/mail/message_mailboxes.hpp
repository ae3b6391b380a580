// Where each stored message lives on the IMAP server (`message_mailboxes`): one row per message
// and mailbox with its UID (0: not known) and whether that mailbox holds the message now.
// Rows are history: leaving a mailbox demotes the row, it is never deleted here, so old UIDs
// stay available for lookups.
//
// Plain functions on the caller's pool and thread, confined to the account's rows; store errors
// come back unchanged. Every call runs one statement, except DemoteMessageIDsFromINBOX (one per
// batch of kInboxDemoteBatch ids, not atomic: batches before a failing one stay applied).
// The existence tests and the count return false / 0 together with the error when the read fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
class Tx;
}  // namespace qv::sql

namespace qv::store {

inline constexpr std::string_view kINBOX = "INBOX";
inline constexpr size_t kInboxDemoteBatch = 500;

struct MessageMailbox {
    std::string Mailbox;
    int64_t UID = 0;
};

// One current INBOX mapping.
struct MessageMailboxID {
    int64_t MessageID = 0;
    int64_t UID = 0;
};

// A current mapping with a known UID and the message's read and starred flags.
struct MailboxFlags {
    int64_t MessageID = 0;
    int64_t UID = 0;
    bool IsRead = false;
    bool IsStarred = false;
    // The server's flags when this place was last read there; none before its first look.
    std::optional<bool> ServerSeen;
    std::optional<bool> ServerFlagged;
};

enum class ServerFlag { Seen, Flagged };

// Inserts the mapping as current; an existing one takes the new UID and becomes current (a
// changed UID drops the server flags kept for the old one). With InsertMessageMailboxSeen and
// InsertMessageMailboxes, the only writes that change a place's UID (ingest, moves, archive
// import, seeding), so its kept flags never outlive the UID they were read with.
Status InsertMessageMailbox(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view mailbox,
                            int64_t uid);
// One place as InsertMessageMailboxes writes it.
struct MessageMailboxRow {
    int64_t MessageID = 0;
    std::string Mailbox;
    int64_t UID = 0;
};
// InsertMessageMailbox for many places in the caller's transaction (an archive import or
// seeding), in multi-row statements of kMailboxRowsPerInsert rows; a place whose UID changes
// drops its kept server flags the same way.
inline constexpr size_t kMailboxRowsPerInsert = 250;
Status InsertMessageMailboxes(sql::Tx& tx, std::string_view email, std::span<const MessageMailboxRow> rows);
// InsertMessageMailbox that also keeps the server's flags read with the UID, unless flags are
// kept for that very UID already (a later read must not hide a change from the flag follower).
Status InsertMessageMailboxSeen(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view mailbox,
                                int64_t uid, bool seen, bool flagged);
// Keeps the server's value of one flag for the mailbox's current mappings with these UIDs,
// kInboxDemoteBatch UIDs per statement.
Status KeepServerFlag(sql::Pool& db, std::string_view email, std::string_view mailbox, ServerFlag flag, bool value,
                      std::span<const int64_t> uids);
// The mailbox's current places with a known UID whose server flags were never kept (stores
// written before they were), in no set order.
Result<std::vector<int64_t>> GetUIDsWithoutServerFlags(sql::Pool& db, std::string_view email, std::string_view mailbox);
// Keeps the server's flags for the mailbox's current places with these UIDs where none are kept
// yet (a kept value stays), kInboxDemoteBatch UIDs per statement.
Status KeepServerFlagsWhereEmpty(sql::Pool& db, std::string_view email, std::string_view mailbox, bool seen,
                                 bool flagged, std::span<const int64_t> uids);
// Archive enforcement leaves the message's INBOX place alone: the copy there is a later act than
// anything done here (ingest kept it out of the inbox). An archive here clears it again.
Status MarkInboxExempt(sql::Pool& db, std::string_view email, int64_t messageID);
// One-time, for stores written before copies were marked: every current INBOX place whose
// message is not in the inbox here and has no unfinished archive job becomes exempt. Returns
// how many places it marked.
Result<int64_t> MarkWithheldInboxCopiesExempt(sql::Pool& db);
// UIDs of the current INBOX mappings marked exempt.
Result<std::vector<int64_t>> GetExemptINBOXUIDs(sql::Pool& db, std::string_view email);
// Inserts the mapping with UID 0 as current; an existing one becomes current and keeps its UID.
Status MarkMailboxMappingCurrent(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view mailbox);
// Demotes every current mapping of the message to a mailbox other than `keep`.
Status DemoteOtherMailboxMappings(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view keep);
// Demotes the mailbox's mappings with these UIDs, in one statement; an empty list does nothing.
Status DemoteMailboxMappings(sql::Pool& db, std::string_view email, std::string_view mailbox,
                             std::span<const int64_t> uids);
std::pair<bool, Status> IsMessageMailboxCurrent(sql::Pool& db, std::string_view email, int64_t messageID,
                                                std::string_view mailbox);
// The message's mapping to the mailbox, current or not; none without one.
struct MessageMailboxPlace {
    int64_t UID = 0;
    bool IsCurrent = false;
};
Result<std::optional<MessageMailboxPlace>> GetMessageMailboxPlace(sql::Pool& db, std::string_view email,
                                                                  int64_t messageID, std::string_view mailbox);
// Any mapping, current or not.
std::pair<bool, Status> IsMessageMailboxMapped(sql::Pool& db, std::string_view email, int64_t messageID,
                                               std::string_view mailbox);
// Every mapping of the message, current or not, in no set order.
Result<std::vector<MessageMailbox>> GetMessageMailboxes(sql::Pool& db, std::string_view email, int64_t messageID);
// Every mapping of the message, oldest first (by row id). A NULL UID reads as 0.
Result<std::vector<MessageMailbox>> GetMessageMailboxesOrdered(sql::Pool& db, std::string_view email,
                                                               int64_t messageID);
// Any one mapping of the message (none when it has no mapping). A NULL UID reads as 0.
Result<std::optional<MessageMailbox>> GetAnyMessageMailbox(sql::Pool& db, std::string_view email, int64_t messageID);
// Whether a mapping can be fetched from: a mailbox name and a UID IMAP can carry (1 to 2^32-1).
bool usableMapping(const MessageMailbox& m);
// Mapping rows of the mailbox, current or not.
std::pair<int64_t, Status> GetMessageMailboxCount(sql::Pool& db, std::string_view email, std::string_view mailbox);
// Current INBOX mappings with a known UID (> 0), in no set order.
Result<std::vector<MessageMailboxID>> GetCurrentINBOXMappings(sql::Pool& db, std::string_view email);
// The mailbox's current mappings whose UID is listed (message id, UID), kInboxDemoteBatch UIDs
// per statement, in no set order.
Result<std::vector<MessageMailboxID>> GetCurrentMappingsByUID(sql::Pool& db, std::string_view email,
                                                              std::string_view mailbox, std::span<const int64_t> uids);
// Those of the listed messages that have any mapping, current or not; kInboxDemoteBatch ids per
// statement, in no set order.
Result<std::vector<int64_t>> GetMappedMessageIDs(sql::Pool& db, std::string_view email,
                                                 std::span<const int64_t> messageIDs);
// Removes the label's links of the messages the mailbox no longer holds since its UIDs were
// reset (mapping demoted with UID 0); the number of links removed.
Result<int64_t> UnlinkMailboxLabelFromGhosts(sql::Pool& db, std::string_view email, std::string_view mailbox,
                                             int64_t labelID);
// The mailbox's current mappings with a known UID, with their messages' flags, in no set order.
Result<std::vector<MailboxFlags>> GetCurrentMailboxFlags(sql::Pool& db, std::string_view email,
                                                         std::string_view mailbox);
// Those of the listed messages of the account that have no current mapping in any mailbox;
// kInboxDemoteBatch ids per statement, in no set order.
Result<std::vector<int64_t>> GetMessageIDsWithoutCurrentMapping(sql::Pool& db, std::string_view email,
                                                                std::span<const int64_t> messageIDs);
// Demotes the current INBOX mappings of the listed messages, kInboxDemoteBatch ids per
// statement in list order; the first failing batch ends it. An empty list runs nothing.
Status DemoteMessageIDsFromINBOX(sql::Pool& db, std::string_view email, std::span<const int64_t> messageIDs);

}  // namespace qv::store
