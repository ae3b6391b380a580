/*
 * Puts a copy of a sent message into the account's Sent folder and brings the store up to date
 * with it. The overload taking the configuration only builds a connector and passes on to the
 * other, which does all the work over one session: list the mailboxes, append, then synchronise
 * the folder. An error reaches the caller only from connecting or from the append itself.
 */
#include "mail/writeback/append_sent.hpp"

#include <memory>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "mail/imap/session.hpp"
#include "mail/sync/connector.hpp"
#include "mail/sync/mailbox_sync.hpp"
#include "mail/writeback/session_util.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::mail::writeback {

namespace {

bool appendIsSentName(std::string_view name) {
    return text::equalFoldASCII(name, "Sent") || text::equalFoldASCII(name, "Sent Items") ||
           text::equalFoldASCII(name, "Sent Messages");
}

// The first listed mailbox that carries \Sent or a Sent name; empty when none (a failed LIST
// leaves what was found before it, usually nothing).
std::string appendFindSentFolder(imap::Session& c) {
    std::optional<std::string> found;
    (void)c.list([&](imap::MailboxInfo&& mb) {
        // The first match stands and the attribute has no priority over a name: "Sent Items"
        // listed before a mailbox carrying \Sent is the one chosen.
        if (found) return;
        bool sent = appendIsSentName(mb.name);
        for (const std::string& attr : mb.attributes)
            if (attr == "\\Sent") sent = true;
        if (sent) found = mb.name;
    });
    return found.value_or("");
}

}  // namespace

Status AppendToSent(sql::Pool& db, std::string_view email, std::string_view password, const imap::Connector& connect,
                    std::string_view raw) {
    auto conn = connectForAction(email, password, connect);
    if (!conn) return conn.error();
    imap::Session& c = **conn;
    // Declared after conn, so it is destroyed first and LOGOUT goes out while the session still
    // exists.
    LogoutGuard logout(c);

    const std::string folder = appendFindSentFolder(c);
    if (folder.empty()) {
        log::printf("[sync] {}: no Sent folder found, skipping append", email);
        return Status::Ok();
    }
    if (Status st = c.append(folder, {"\\Seen"}, SystemClock::instance().now(), raw); !st)
        return st.error().wrap("imap append to " + folder);
    log::printf("[sync] {}: appended sent message to {}", email, folder);
    // By now the message is in the folder, so a failed sync is not returned: a caller that tried
    // again would append a second copy.
    if (Status st = sync::syncMailbox(db, c, email, folder); !st)
        log::printf("[sync] {}: post-append Sent sync failed: {}", email, st.error().message);
    return Status::Ok();
}

Status AppendToSent(sql::Pool& db, std::string_view email, std::string_view password, const config::Config& cfg,
                    std::string_view raw) {
    // The configuration is copied into shared ownership, so the connector does not depend on how
    // long the caller's cfg lives.
    return AppendToSent(db, email, password, sync::configuredConnector(std::make_shared<const config::Config>(cfg)),
                        raw);
}

}  // namespace qv::mail::writeback
