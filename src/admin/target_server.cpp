/*
 * Lists the messages of one account over IMAP, mailbox by mailbox, and wraps that read in a
 * callable that looks up the password, connects and logs out. The callable shares ownership of the
 * store and configuration, so it can outlive its maker.
 */
#include "admin/target_server.hpp"

#include "admin/account_password.hpp"
#include "config/config.hpp"
#include "store/handle.hpp"

namespace qv::admin {

Result<archive::ServerMailboxes> ReadServerMailboxes(mail::imap::Session& session) {
    auto boxes = session.listAll();
    if (!boxes) return boxes.error().wrap("list mailboxes");
    archive::ServerMailboxes out;
    for (const mail::imap::MailboxInfo& box : *boxes) {
        if (!box.selectable()) continue;
        auto opened = session.examine(box.name);
        if (!opened) {
            // A refusal on a live connection costs this mailbox alone; a lost connection would
            // make the remaining ones look absent.
            if (!session.connected()) return opened.error().wrap("examine " + box.name);
            continue;
        }
        // Added before the empty check, so an empty mailbox is still reported.
        out.addMailbox(box.name, opened->uidValidity);
        if (opened->exists == 0) continue;
        Status fetched = session.fetch({1, 0}, mail::imap::FetchEnvelope, [&](mail::imap::FetchedMessage&& m) {
            out.addMessage(box.name, m.uid, m.envelope.messageID);
        });
        if (!fetched) return fetched.error().wrap("fetch " + box.name);
    }
    (void)session.unselect();
    return out;
}

ServerReader TargetServerReader(std::shared_ptr<store::Handle> store, std::shared_ptr<const config::Config> cfg,
                                mail::imap::Connector connect) {
    return [store = std::move(store), cfg = std::move(cfg),
            connect = std::move(connect)](const std::string& email) -> Result<archive::ServerMailboxes> {
        // The pool is fetched on each call, so one swapped in later is used.
        auto password = accountPassword(*store->pool(), *cfg, email);
        if (!password) return password.error();
        auto session = connect(email, *password);
        if (!session) return session.error().wrap("imap connect");
        // Held unchecked until after the logout, so a failed read logs out too.
        auto read = ReadServerMailboxes(**session);
        (void)(*session)->logout();
        return read;
    };
}

}  // namespace qv::admin
