// Full synchronisation of one account: log in, make sure the system labels exist, list the
// mailboxes, let the INBOX reconciliation run once, give every selectable mailbox its label
// and mirror its headers (mailbox_sync.hpp), link child labels to their parents, and run the
// INBOX label clean-up. Bodies are never fetched here.
//
// Runs on the caller's thread on an IMAP connection of its own, recorded in the caller's
// progress tracker from login to the end. Fails only when it cannot connect and log in ("imap
// connect: …", the tracker untouched), ensure the system labels ("ensure system labels: …")
// or list the mailboxes ("list mailboxes: …"); a failing mailbox is logged and marked "error"
// in the tracker, and the run still succeeds. Concurrent runs of one account are safe: ingest
// takes the account's ingest lock per message. The password is never logged or stored.
// A first pass leaves its messages noted for the search index (mailbox_sync.hpp): the caller
// runs sql::indexPendingMessages after the run, off the path to the visible headers.
#pragma once

#include <functional>
#include <stop_token>
#include <string_view>

#include "mail/imap/connect.hpp"
#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::mail::imap {
struct SelectedMailbox;
}

namespace qv::mail::sync {

class ProgressTracker;

// Once `stop` fires the run ends at its next message or mailbox with "stopped"; what it
// stored stays, and the next run resumes each mailbox from its last checkpoint. The stop is
// also the connection's cancel (imap::Options::cancel), so it ends a wait on the server at once.
// The steps of the reconciliation with other mail clients and of the INBOX label clean-up,
// which live with those features (mail/live builds them). An empty step is skipped.
struct FullSyncSteps {
    // With INBOX selected read-only: its EXAMINE answer, catch-up off.
    std::function<void(std::string_view email, imap::Session& c, const imap::SelectedMailbox& inbox, bool catchUp)>
        reconcileINBOXPresence;
    std::function<void(std::string_view email, imap::Session& c)> enforceArchiveOnIMAP;
    std::function<void(std::string_view email)> cleanupInboxLabels;
};

// The connection comes from `connect`; the run ends with `steps`.
Status FullSync(sql::Pool& db, ProgressTracker& progress, std::string_view email, std::string_view password,
                const imap::Connector& connect, std::stop_token stop = {}, const FullSyncSteps& steps = {});

}  // namespace qv::mail::sync
