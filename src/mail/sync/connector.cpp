/*
 * Returns a closure that shares ownership of the configuration, so it stays usable after the
 * caller drops its pointer, and that builds fresh options for every dial.
 */
#include "mail/sync/connector.hpp"

#include "config/config.hpp"

namespace qv::mail::sync {

imap::Connector configuredConnector(std::shared_ptr<const config::Config> cfg) {
    return [cfg = std::move(cfg)](std::string_view email, std::string_view password, const imap::Cancel& cancel) {
        const config::MailServerSettings ms = cfg->MailServer();
        imap::Options opts = imap::serverOptions(ms.IMAPHost, static_cast<int>(ms.IMAPPort), ms.IMAPTLS);
        opts.cancel = cancel;
        return imap::connectIMAP(email, password, std::move(opts));
    };
}

}  // namespace qv::mail::sync
