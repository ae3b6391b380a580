// The IMAP side of users' mail actions: moves to Trash, Archive, Junk and INBOX, \Seen and
// \Flagged changes, emptying the trash and purging end-to-end test messages. The write-back
// worker runs one per queued job and records the returned error as the job's failure.
//
// Each entry point runs on the session it is given (the worker's, kept open across the
// consecutive jobs of one account) or opens its own through the connector it is given (the
// environment's: the configured server, LOGIN as the account) and logs out on every way out; a
// session is opened only once there is something to send. Messages are found through their current mailbox mappings
// (message_mailboxes, read through the caller's pool); a mapping demoted by an earlier move is
// not acted on, since its UID may since name another message. A verified move demotes the
// source mappings and records the destination UIDs the server names.
//
// A message no longer where the store says (a move whose store update was lost, another
// client's move) is looked for by its Message-ID, else by sender, subject and date: a move
// looks in its destination (or, with no current place at all, in every place the message was
// ever mapped to and the standard mailboxes), a flag change in those places. Found, its place is
// recorded and the job goes on there; not found, the job fails with "… not found on the server
// …", so it is never done without having changed or confirmed the message on the server.
//
// What a command touched comes from the server's own answers, not from extra commands: a flag
// store (without .SILENT) names each message it changed or confirmed in its FETCH answers, a
// move names each message it moved in its COPYUID answers (UIDPLUS). Only UIDs left unnamed are
// searched for; a server without UIDPLUS is asked before a move which UIDs the source holds.
// A job whose messages are gone from the store as well fails with an error of kind NotFound
// ("… no longer exist …"): no later attempt can reach them.
//
// Nothing here expunges a message it did not flag itself: mailboxes are left with UNSELECT
// (never CLOSE) and removal uses UID EXPUNGE of the exact UIDs. UID lists of any length go out
// in chunks that keep every command line short.
//
// Errors never carry the password. Log lines: "[sync] <account>: …".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/connect.hpp"
#include "mail/writeback/action_session.hpp"
#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::mail::imap {
class Session;
}

namespace qv::mail::writeback {

// Moves every group to "Trash". A failed group is logged; the call fails only when no group
// succeeded ("move <source> -> Trash: <cause>" of the last one) or with "imap connect: …".
Status IMAPMoveToTrash(sql::Pool& db, std::string_view email, std::string_view password, const imap::Connector& connect,
                       std::span<const int64_t> messageIDs);
Status IMAPMoveToTrash(sql::Pool& db, std::string_view email, std::string_view password, ActionSession& session,
                       std::span<const int64_t> messageIDs);
// Moves every group but the archive mailbox's own into it ("Archive" or "Archives", else
// "Archive" created). The first failed group ends the call: "move <source> -> <archive>: …".
Status IMAPMoveToArchive(sql::Pool& db, std::string_view email, std::string_view password,
                         const imap::Connector& connect, std::span<const int64_t> messageIDs);
Status IMAPMoveToArchive(sql::Pool& db, std::string_view email, std::string_view password, ActionSession& session,
                         std::span<const int64_t> messageIDs);
// Into the first of "Junk", "Spam", "INBOX.Junk", "INBOX.Spam" that exists, else "Junk"
// created. Failures as for the trash.
Status IMAPMoveToJunk(sql::Pool& db, std::string_view email, std::string_view password, const imap::Connector& connect,
                      std::span<const int64_t> messageIDs);
Status IMAPMoveToJunk(sql::Pool& db, std::string_view email, std::string_view password, ActionSession& session,
                      std::span<const int64_t> messageIDs);
// Into "INBOX"; a group named INBOX in any letter case stays. Failures as for the trash.
Status IMAPMoveToInbox(sql::Pool& db, std::string_view email, std::string_view password, const imap::Connector& connect,
                       std::span<const int64_t> messageIDs);
Status IMAPMoveToInbox(sql::Pool& db, std::string_view email, std::string_view password, ActionSession& session,
                       std::span<const int64_t> messageIDs);

// Adds or removes the flag ("\Seen" or "\Flagged") on every mapped UID above 0. A failed
// mailbox is logged; the call fails only when every mailbox failed.
Status imapStoreFlag(sql::Pool& db, std::string_view email, std::string_view password, ActionSession& session,
                     std::span<const int64_t> messageIDs, bool add, std::string_view flag);
Status IMAPSetSeenFlag(sql::Pool& db, std::string_view email, std::string_view password, const imap::Connector& connect,
                       std::span<const int64_t> messageIDs, bool seen);
Status IMAPSetSeenFlag(sql::Pool& db, std::string_view email, std::string_view password, ActionSession& session,
                       std::span<const int64_t> messageIDs, bool seen);
Status IMAPSetFlaggedFlag(sql::Pool& db, std::string_view email, std::string_view password,
                          const imap::Connector& connect, std::span<const int64_t> messageIDs, bool flagged);
Status IMAPSetFlaggedFlag(sql::Pool& db, std::string_view email, std::string_view password, ActionSession& session,
                          std::span<const int64_t> messageIDs, bool flagged);

// Deletes the subfolders of the trash roots ("Trash", "Deleted", "Deleted Items", "Deleted
// Messages"), children before parents, then empties the root. Errors: "imap connect: …",
// "list mailboxes: …", "expunge trash root: …".
Status IMAPEmptyTrash(std::string_view email, std::string_view password, const imap::Connector& connect);
Status IMAPEmptyTrash(std::string_view email, std::string_view password, ActionSession& session);

// Expunges the listed messages that are still the account's test seeds (subject starting with
// "[E2E-AUTO]", sent by the account itself) from their mailboxes, then purges those from the
// store. Nothing else on the server is searched for or removed. Only "imap connect: …" fails it.
Status IMAPPurgeMessages(sql::Pool& db, std::string_view email, std::string_view password,
                         const imap::Connector& connect, std::span<const int64_t> messageIDs);
Status IMAPPurgeMessages(sql::Pool& db, std::string_view email, std::string_view password, ActionSession& session,
                         std::span<const int64_t> messageIDs);

// On an open, logged-in session:

// Moves the UIDs (MOVE, or copy, \Deleted and UID EXPUNGE), verifies they left the source and
// demotes their source mappings. Errors: "select …", "parse uid set: …", "move failed: …",
// "store deleted after copy: …", "expunge after copy: …", "verify move …", and the survivor
// error "move <src> -> <dst>: <n> UID(s) still present in source after move (stale UIDs?): [..]".
Status imapMoveUIDs(sql::Pool& db, imap::Session& c, std::string_view email, std::string_view source,
                    std::string_view dest, const std::vector<uint32_t>& uids);
// Those of the UIDs the selected mailbox still holds, in the given order.
Result<std::vector<uint32_t>> survivingUIDs(imap::Session& c, std::string_view mailbox,
                                            const std::vector<uint32_t>& uids);
// The archive mailbox: "Archive" or "Archives" when one answers STATUS, else "Archive" created;
// empty when that fails (logged).
std::string resolveArchiveMailbox(imap::Session& c, std::string_view email);
// Removes every message of the mailbox. Errors: "status …", "select …", "store deleted flag: …",
// "expunge: …".
Status expungeMailboxContents(imap::Session& c, std::string_view mailbox);
// Empties the mailbox (a failure is only logged), then deletes it ("delete mailbox: …").
Status expungeAndDeleteMailbox(imap::Session& c, std::string_view mailbox);

}  // namespace qv::mail::writeback
