// Header ingest: one message fetched from an IMAP mailbox (envelope, flags, UID, size,
// internal date; no body) into the store's records.
//
// A message the store does not know is inserted with its flags, folder label, trash label,
// mapping, then runs the account's filters and the ingest spam step. A known message (same
// Message-ID, or without one the same sender, subject and date) only gains the mapping, maybe
// the folder label, a refreshed subject and sender name, and the IMAP flags set since, except a
// flag that a write-back job still owns (queued or running): the job's outcome decides it.
// An INBOX copy new to the store (a UID not current there before) that stays out of the inbox
// here is marked exempt from archive enforcement: it is a later act than an archive here.
//
// Runs on the caller's thread against the caller's pool and holds the account's
// ingest lock (account_lock.hpp) while it recognises and stores the message, so concurrent
// ingests of one account never store a message twice. Keeps no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/types.hpp"
#include "store/mail/filter_rules.hpp"
#include "util/result.hpp"

namespace qv::sql {
class Pool;
class NewMessagesUpkeep;
}  // namespace qv::sql

namespace qv::mail::spam {
struct SpamResult;
}

namespace qv::mail::sync {

struct IngestOutcome {
    int64_t ID = 0;    // the new message's id; 0 for a known message
    bool New = false;  // true only for a newly stored message
    // A known message whose INBOX copy is new to the store and kept out of the inbox here (put
    // back by another client, or delivered again while another copy stays): its id, so that the
    // caller can ask the server whether the message's other places still hold it.
    int64_t WithheldCopy = 0;
};

// What the messages of one store transaction read once between them, not each for itself: the
// account's filter rules (GetFilters), for the filters and the spam step's allow test, the
// mailbox's folder label once it was found, and whether the store keeps the links' list order
// (the folder link then goes in with its list time). `upkeep`, when set, is the transaction's
// paused trigger upkeep: a message already stored ends it before anything of it is written.
// Inside a transaction (`inTransaction`) the reads also keep whether the account has a message
// without a Message-ID, the only kind the sender-subject-date lookup can find: read at the
// first lookup and set by the transaction's own inserts, so a mailbox whose messages all carry
// one is never searched that way.
struct IngestReads {
    Result<std::vector<store::Filter>> rules = std::vector<store::Filter>{};
    std::optional<int64_t> folderLabel;
    bool linkOrderKept = false;
    sql::NewMessagesUpkeep* upkeep = nullptr;
    bool inTransaction = false;
    std::optional<bool> idlessStored;
};

// msg null: {0, false}, nothing stored. Errors only when the message row or its flags row
// could not be written ("insertMessage: …", "insertMessageFlags: …"); every other failure is
// logged and the next step runs. Without `reads` the message reads them itself; without
// `verdict` (spam::scoreFetched of this message) a new message is scored here.
Result<IngestOutcome> processMessageHeaders(sql::Pool& db, std::string_view email, std::string_view mailbox,
                                            const imap::FetchedMessage* msg, IngestReads* reads = nullptr,
                                            const spam::SpamResult* verdict = nullptr);

// Compact JSON array of {"name","address"} in envelope order; "[]" for none.
std::string addressListJSON(const std::vector<imap::Address>& list);

}  // namespace qv::mail::sync
