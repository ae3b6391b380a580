// IMAP synchronisation position per account and mailbox (`sync_state`).
//
// Plain functions on the caller's pool and thread, one statement each, confined to the
// account's rows; store errors come back unchanged. The upserts never lower `highest_uid`
// (the larger of stored and given wins, so racing writers keep the highest), which also means
// a caller must never pass a UID beyond a message it failed to store: the position cannot be
// wound back through these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

struct SyncState {
    std::string Email;
    std::string Mailbox;
    int64_t HighestUID = 0;
    std::optional<int64_t> LowestUnsyncedUID;
    std::optional<int64_t> UIDValidity;
    int64_t HighestModseq = 0;
    std::optional<Time> LastSyncedAt;
    bool IsIdling = false;
};

// Every row of the account, in no set order.
Result<std::vector<SyncState>> GetSyncState(sql::Pool& db, std::string_view email);
// None, without error, when the mailbox has no row.
Result<std::optional<SyncState>> GetSyncStateForMailbox(sql::Pool& db, std::string_view email,
                                                        std::string_view mailbox);
// Creates or updates the row: highest UID never lowered, UID validity replaced, last synced now;
// the lowest unsynced UID, modseq and idling flag stay.
Status UpsertSyncState(sql::Pool& db, std::string_view email, std::string_view mailbox, int64_t highestUID,
                       int64_t uidValidity);
// As UpsertSyncState, and also writes the lowest unsynced UID (none clears it).
Status UpsertSyncStateFull(sql::Pool& db, std::string_view email, std::string_view mailbox, int64_t highestUID,
                           std::optional<int64_t> lowestUnsyncedUID, int64_t uidValidity);
// After a change of the mailbox's UIDVALIDITY: the stored UIDs name other messages now. In one
// transaction, every mapping of the mailbox forgets its UID (0: not known; the rows stay) and
// is demoted until the fresh pass sees its message again, so nothing acts on a place the
// store cannot name; the mailbox's position starts again: highest UID 0, no lowest
// unsynced UID, the new validity, last synced now (the row is created when missing). This is
// the one write that lowers highest_uid.
Status ResetMailboxUIDs(sql::Pool& db, std::string_view email, std::string_view mailbox, int64_t uidValidity);
// Sets is_idling of an existing row; without a row nothing happens.
Status SetIdling(sql::Pool& db, std::string_view email, std::string_view mailbox, bool idling);

}  // namespace qv::store
