// The desktop mail-server settings (mailserver.json in the desktop data folder): read at
// start, changed by POST /api/desktop/mail-config, applied to the running configuration by
// the save callback the server assembly installs. Thread-safe: one lock over the current
// settings and the callback; the callback runs outside it.
#pragma once

#include <chrono>
#include <functional>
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

// Whether a server answers at host:port: an error of kind NameNotFound when the name does not
// resolve, any other error when nothing answers there in time.
using ServerProbe = std::function<Status(const std::string& host, int64_t port)>;
// A TCP connection opened within `deadline` (setup::ProbeServer).
ServerProbe tcpProbe(std::chrono::milliseconds deadline = std::chrono::seconds(5));

// Answers of Save. A save whose servers do not answer writes nothing and says which failed, as
// "IMAP server: the name imap.example.test cannot be found" or "SMTP server: nothing answers at
// smtp.example.test port 587", one sentence per server, IMAP first. A file that cannot be written
// answers 500 with kSaveFailedText; the cause (a path, the system's error) goes to the log.
inline constexpr std::string_view kSaveFailedText =
    "Could not save the mail server settings on this computer. Check that its data folder can be written.";

class MailConfigHandler final : public app::DesktopConfigHandler {
public:
    explicit MailConfigHandler(std::string dir, ServerProbe probe = tcpProbe());

    void SetOnSave(std::function<void(const config::MailServerSettings&)> onSave) override;
    config::MailServerSettings Current() const override;
    Result<web::Reply> Get(http::Request& r) override;
    Result<web::Reply> Save(http::Request& r) override;

private:
    const std::string dir_;
    const ServerProbe probe_;
    mutable std::mutex mu_;  // guards current_ and onSave_
    config::MailServerSettings current_;
    std::function<void(const config::MailServerSettings&)> onSave_;
};

// The maker the server assembly calls with the data folder.
std::shared_ptr<app::DesktopConfigHandler> newMailConfigHandler(const std::string& dir);

}  // namespace qv::desktop
