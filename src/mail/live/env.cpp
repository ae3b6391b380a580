/*
 * Wires the live-mail operations to the real store, sync and write-back functions, and answers an
 * environment's questions about its database, account ownership and event output. The operations
 * that need the database share one store handle and ask it for the pool on each call, so they are
 * tied to the handle and not to one pool. Ownership comes from the isMine override when it is set,
 * otherwise from the cluster's node registry.
 */
#include <nlohmann/json.hpp>

#include "cluster/ownership.hpp"
#include "config/config.hpp"
#include "mail/live/live.hpp"
#include "mail/sync/body_fetch.hpp"
#include "mail/sync/mailbox_sync.hpp"
#include "mail/sync/progress.hpp"
#include "mail/writeback/actions.hpp"
#include "sql/pool.hpp"
#include "store/handle.hpp"
#include "store/mail/imap_outbox.hpp"

namespace qv::mail::live {

MailOps defaultMailOps(std::shared_ptr<store::Handle> store, imap::Connector connector,
                       std::shared_ptr<sync::ProgressTracker> progress) {
    // Replacing null pointers here lets the lambdas below dereference both without a check of
    // their own.
    if (!store) store = std::make_shared<store::Handle>();
    if (!progress) progress = std::make_shared<sync::ProgressTracker>(SystemClock::instance());
    MailOps ops;
    // A refused LOGIN comes back of kind kLoginRefused (the IMAP layer classifies it).
    ops.connect = [connector = std::move(connector)](
                      std::string_view email, std::string_view password, const config::Config&,
                      const imap::Cancel& stop) -> Result<std::unique_ptr<imap::Session>> {
        // A missing connector becomes an ordinary error result, so a loop started before binding
        // sees a failed connect.
        if (!connector) return Error("no IMAP connector");
        return connector(email, password, stop);
    };
    ops.ingest = [store](std::string_view email, std::string_view mailbox, const imap::FetchedMessage* msg) {
        return sync::processMessageHeaders(*store->pool(), email, mailbox, msg);
    };
    ops.fetchFull = [store](std::string_view email, imap::Session& c, std::string_view mailbox, int64_t uid,
                            int64_t messageID) {
        sync::fetchFullMessage(*store->pool(), email, c, mailbox, uid, messageID);
    };
    ops.syncMailbox = [store, progress](imap::Session& c, std::string_view email, std::string_view mailbox) {
        return sync::syncMailbox(*store->pool(), *progress, c, email, mailbox);
    };
    ops.hasPendingMoveOps = [store](std::string_view email) { return store::HasPendingMoveOps(*store->pool(), email); };
    ops.resolveArchiveMailbox = writeback::resolveArchiveMailbox;
    ops.moveUIDs = [store](imap::Session& c, std::string_view email, std::string_view source, std::string_view dest,
                           const std::vector<uint32_t>& uids) {
        return writeback::imapMoveUIDs(*store->pool(), c, email, source, dest, uids);
    };
    // notifyIOS and notifyAndroid are still empty, so no phone pushes are sent unless the caller
    // sets them.
    return ops;
}

// The shared pointer keeps the pool alive while the caller uses it. The fallback handle is static:
// one for the process, made on first use.
std::shared_ptr<sql::Pool> LiveEnv::db() const {
    if (store) return store->pool();
    // Not bound yet: every store call fails with kind "closed".
    static const auto unbound = std::make_shared<store::Handle>();
    return unbound->pool();
}

std::shared_ptr<const sync::ProgressTracker> LiveEnv::unboundProgress() {
    return std::make_shared<const sync::ProgressTracker>(SystemClock::instance());
}

bool LiveEnv::owns(std::string_view email) const {
    if (isMine) return isMine(email);
    return cluster::IsMine(cluster, *db(), email, *clock, timings.liveWindow);
}

std::function<bool(std::string_view)> LiveEnv::ownershipPass() const {
    if (isMine) return isMine;
    // One registry snapshot answers for every account of the pass, so a node can't count as live
    // for one and gone for the next. The returned function shares ownership of it; seeing later
    // changes takes a new call.
    auto view = std::make_shared<const cluster::Ownership>(
        cluster::Ownership::Read(cluster, *db(), *clock, timings.liveWindow));
    return [view](std::string_view email) { return view->IsMine(email); };
}

void LiveEnv::emit(std::string_view email, std::string_view type, const nlohmann::json& data) const {
    if (broadcast) broadcast(email, type, data);
}

}  // namespace qv::mail::live
