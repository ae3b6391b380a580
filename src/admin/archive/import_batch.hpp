// One batch of an archive import on the store: its transaction, the new messages it inserts and
// the rows that follow each archive message (flags, label links, mappings). Internal to the
// archive module; one user at a time.
//
// New messages are queued and inserted many to a statement where the engine hands one INSERT's
// rows consecutive ids (see messageInsertsFor), else one statement each. Either way the rows
// that follow are written per table in archive order, so both store the same rows with the
// same ids. A failed multi-row insert is redone one row at a time, so an error names the
// message that caused it ("insert message (src 7): …"). Server places go through
// store::InsertMessageMailbox, parts through store::InsertAttachment, inside the batch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "admin/archive/archive.hpp"
#include "util/result.hpp"

namespace qv::admin::archive {

// One archive message, the 22 columns.
struct ArchiveMessage {
    int64_t id = 0;
    std::optional<std::string> headers[9];  // message_id .. reply_to
    std::optional<std::string> date, bodyText, bodyHTML, internalDate;
    int64_t size = 0;
    bool hasAttachments = false;
    bool flags[6] = {};

    const std::optional<std::string>& messageID() const { return headers[0]; }
    const std::optional<std::string>& subject() const { return headers[3]; }
    const std::optional<std::string>& fromAddress() const { return headers[4]; }
};

struct MappingRow {
    std::string mailbox;
    std::optional<int64_t> uid;
};

// What the archive says beyond its messages, read before the first batch.
struct ArchiveIndex {
    std::unordered_map<std::string, int64_t> labelIDs;                     // slug -> target label id
    std::unordered_map<int64_t, std::vector<std::string>> slugsByMessage;  // archive id -> slugs
    std::unordered_map<int64_t, std::vector<MappingRow>> mappingsByMessage;
    std::unordered_map<std::string, int64_t> uidValidity;  // mailbox -> UIDVALIDITY (format 2)
    std::unordered_set<int64_t> withParts;                 // archive ids of the messages that have parts there
    int64_t mappingRows = 0;
    bool carriesParts = false;  // format 2: the archive holds the messages' parts
};

class ArchiveStmt;

// How a batch's new messages get their ids.
enum class MessageInserts {
    OneRow,    // one INSERT per message, its id from that insert
    MultiRow,  // many per INSERT, ids counted on from the first one
};

// MultiRow only where every row of one INSERT takes the next id: InnoDB's "traditional" (0)
// or "consecutive" (1) auto-increment lock mode with an increment of 1. Lock mode 2 may
// interleave ids with other sessions' inserts; another increment spaces them.
MessageInserts messageInsertsFor(int64_t autoincLockMode, int64_t autoIncrementIncrement);

// Import (archive.hpp) with its way of inserting new messages fixed when `forced` is set.
Result<ImportStats> importWith(sql::Pool& store, const std::string& path, std::string_view target,
                               const ServerMailboxes& server, const ImportProgress& progress,
                               std::optional<MessageInserts> forced);

class TxBatch {
public:
    // `forced`: use that way whatever the engine says (tests compare the two); nullopt asks the
    // engine at each begin. SQLite always inserts one row at a time.
    // `parts`: the archive's statement reading one message's parts (its id bound as 1), null
    // when the archive carries none. The batch's store calls run on the pool inside one
    // sql::BatchScope, so store functions (mappings, parts) join its transaction.
    TxBatch(sql::Pool& store, std::string_view target, const ArchiveIndex& index, const ServerMailboxes& server,
            ArchiveStmt* parts, std::optional<MessageInserts> forced = std::nullopt);
    ~TxBatch();  // rolls back an open batch
    TxBatch(const TxBatch&) = delete;
    TxBatch& operator=(const TxBatch&) = delete;

    Status begin();
    MessageInserts inserts() const { return inserts_; }

    // Archive message `srcID` (Message-ID `messageID`) is target message `id`: its label links
    // and the server places it has on the target's server follow it.
    Status addExisting(int64_t srcID, int64_t id, const std::optional<std::string>& messageID);
    // A new message. `idOut`, when given, receives its target id once it is inserted; it must
    // stay valid until then (the queue is inserted at the latest by commit).
    Status addNew(ArchiveMessage m, int64_t* idOut);
    // Inserts the queued messages and queues what follows them.
    Status insertQueued();

    // Inserts what is queued, then commits. On failure the batch is rolled back.
    Status commit();
    // Rolls back an open batch.
    void close();

    int64_t handled = 0;     // archive messages handled in this batch
    int64_t placed() const;  // server places written so far, all batches

private:
    struct State;
    std::unique_ptr<State> s_;
    MessageInserts inserts_ = MessageInserts::OneRow;
};

}  // namespace qv::admin::archive
