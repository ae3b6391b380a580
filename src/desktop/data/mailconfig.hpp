// The desktop mail-server settings (mailserver.json in the desktop data folder): read at
// start, changed by POST /api/desktop/mail-config, applied to the running configuration by
// the save callback the server assembly installs. Thread-safe: one lock over the current
// settings and the callback; the callback runs outside it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/services.hpp"
#include "config/config.hpp"
#include "util/result.hpp"

namespace qv::desktop {

inline constexpr size_t kMailConfigBodyLimit = 1 << 20;

// Settings with empty hosts, zero ports and no TLS: what a missing member reads as.
config::MailServerSettings emptyMailServer();
// mailserver.json's members in order (imapHost, imapPort, imapTls, smtpHost, smtpPort, smtpTls).
std::string encodeMailServer(const config::MailServerSettings& s, int indent);
// The members that decode; an error for text that is not a JSON object.
Result<config::MailServerSettings> decodeMailServer(std::string_view text);
// <dir>/mailserver.json; missing or unreadable: empty settings; a syntax error: none decoded.
config::MailServerSettings readMailServerFile(const std::string& dir);

class MailConfigHandler final : public app::DesktopConfigHandler {
public:
    explicit MailConfigHandler(std::string dir);

    void SetOnSave(std::function<void(const config::MailServerSettings&)> onSave) override;
    config::MailServerSettings Current() const override;
    void Get(http::Request& r, http::ResponseWriter& w) override;
    void Save(http::Request& r, http::ResponseWriter& w) override;

private:
    const std::string dir_;
    mutable std::mutex mu_;  // guards current_ and onSave_
    config::MailServerSettings current_;
    std::function<void(const config::MailServerSettings&)> onSave_;
};

// The maker the server assembly calls with the data folder.
std::shared_ptr<app::DesktopConfigHandler> newMailConfigHandler(const std::string& dir);

}  // namespace qv::desktop
