/*
 * Runs one account's sync in two layers: the outer function owns the connection and the tracker's
 * run, the inner one does the work after login and may return early at several points. The mailbox
 * list is read once and walked three times: to announce the mailboxes, to label and sync them, and
 * to link children to parents. A stop is polled between mailboxes and also fired into the
 * connection, so a blocked command ends too.
 */
#include "mail/sync/full_sync.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "config/config.hpp"
#include "mail/imap/connect.hpp"
#include "mail/imap/naming.hpp"
#include "mail/imap/session.hpp"
#include "mail/sync/mailbox_sync.hpp"
#include "mail/sync/progress.hpp"
#include "sql/pool.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/mailbox_labels.hpp"
#include "util/log.hpp"

namespace qv::mail::sync {

namespace {

// A \Noselect name cannot be opened, so all three walks over the list leave it out.
bool fullSyncSkipped(const imap::MailboxInfo& mb) {
    // The exact attribute text, as the server reports it.
    for (const auto& a : mb.attributes)
        if (a == "\\Noselect") return true;
    return false;
}

Error fullSyncStopped() { return Error("stopped"); }

// Everything after login, so that one exit path can log out and finish the tracker's run.
Status fullSyncRun(sql::Pool& db, ProgressTracker& tracker, imap::Session& c, std::string_view email,
                   const std::stop_token& stop, const FullSyncSteps& steps) {
    if (Status st = store::EnsureSystemLabels(db, email); !st) return st.error().wrap("ensure system labels");

    auto listed = c.listAll("*");
    if (!listed) return listed.error().wrap("list mailboxes");
    const std::vector<imap::MailboxInfo>& mailboxes = *listed;
    log::printf("[sync] {}: found {} mailboxes", email, mailboxes.size());

    // Announced before the first sync, so the tracker knows the whole set from the start.
    for (const auto& mb : mailboxes) {
        if (fullSyncSkipped(mb) || imap::skipMailbox(mb.name)) continue;
        tracker.AddMailbox(email, mb.name, 0);
    }
    tracker.SetUserPhase(email, "syncing");

    // An INBOX that cannot be opened skips both steps without failing the run; the loop below
    // still tries it as a mailbox.
    if (auto inbox = c.examine("INBOX")) {
        if (steps.reconcileINBOXPresence) steps.reconcileINBOXPresence(email, c, *inbox, false);
        if (steps.enforceArchiveOnIMAP) steps.enforceArchiveOnIMAP(email, c);
        // The steps may have changed the selection: end it read-only, so nothing is expunged.
        if (const imap::SelectedMailbox* cur = c.selection(); !cur || cur->name != "INBOX" || !cur->readOnly)
            (void)c.examine("INBOX");
        (void)c.closeMailbox();
    }

    for (const auto& mb : mailboxes) {
        if (stop.stop_requested()) return fullSyncStopped();
        if (fullSyncSkipped(mb)) continue;
        if (imap::skipMailbox(mb.name)) {
            log::printf("[sync] {}: skipping shared mailbox {}", email, mb.name);
            continue;
        }
        // A label failure is only logged, and the headers are still synced.
        if (Status st = store::EnsureMailboxLabel(db, email, mb.name, imap::mailboxSlug(mb.name),
                                                  imap::parentMailboxSlug(mb.name));
            !st)
            log::printf("[sync] {}: WARN ensureMailboxLabel({}): {}", email, mb.name, st.error().message);
        const Status st = syncMailbox(db, tracker, c, email, mb.name);
        // A pass ended by the stop is not a failing mailbox.
        if (stop.stop_requested()) return fullSyncStopped();
        if (!st) {
            log::printf("[sync] {}: ERROR syncing mailbox {}: {}", email, mb.name, st.error().message);
            tracker.MailboxError(email, mb.name, st.error());
        }
    }

    // A child listed before its parent had no parent label to link to on its first turn. By now
    // the loop above has tried to make them all, so the call is repeated for names with a parent.
    for (const auto& mb : mailboxes) {
        if (fullSyncSkipped(mb) || imap::skipMailbox(mb.name)) continue;
        const std::string parent = imap::parentMailboxSlug(mb.name);
        if (parent.empty()) continue;
        if (Status st = store::EnsureMailboxLabel(db, email, mb.name, imap::mailboxSlug(mb.name), parent); !st)
            log::printf("[sync] {}: WARN ensureMailboxLabel parent-pass({}): {}", email, mb.name, st.error().message);
    }

    // The last look at the stop: one that arrives during the clean-up no longer changes the
    // result, and the run ends Ok.
    if (stop.stop_requested()) return fullSyncStopped();
    tracker.SetUserPhase(email, "cleanup");
    if (steps.cleanupInboxLabels) steps.cleanupInboxLabels(email);
    log::printf("[sync] {}: full sync complete", email);
    return Status::Ok();
}

}  // namespace

Status FullSync(sql::Pool& db, ProgressTracker& tracker, std::string_view email, std::string_view password,
                const imap::Connector& connect, std::stop_token stop, const FullSyncSteps& steps) {
    if (stop.stop_requested()) return fullSyncStopped();
    // The stop also cancels the connection: a command the server leaves unanswered ends with it.
    auto cancel = std::make_shared<imap::IdleSignal>();
    // A stop that lands just after the test above is not lost: stop_callback runs its function at
    // construction when the stop was already requested, so connect then gets a fired cancel.
    const std::stop_callback cancelOnStop(stop, [cancel] { cancel->fire(); });
    auto conn = connect(email, password, cancel);
    if (!conn) return conn.error().wrap("imap connect");
    imap::Session& c = **conn;

    tracker.Start(email);
    log::printf("[sync] {}: connected to IMAP", email);
    Status result;
    try {
        // syncMailbox is given no stop token; this scope carries the stop to the passes and must
        // outlive them.
        const PassStopScope passes(stop);
        result = fullSyncRun(db, tracker, c, email, stop, steps);
    } catch (const std::exception& e) {
        // Turned into an ordinary error so that the logout and Finish below still happen;
        // otherwise the tracker's run would stay open.
        result = Error(std::string("full sync: ") + e.what());
    }
    (void)c.logout();
    // Success passes no error, even when single mailboxes failed, since those were reported one by
    // one. A stopped run finishes with the error "stopped".
    tracker.Finish(email, result ? std::nullopt : std::optional<Error>(result.error()));
    return result;
}

}  // namespace qv::mail::sync
