// Mailbox export jobs: one archive written per export record, then a one-time download link
// mailed to the account's owner. Runs on a background task of the caller's; nothing waits for
// it. Failures are logged with the record's id and, while writing the archive, recorded on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::config {
class Config;
class Zone;
}  // namespace qv::config
namespace qv::store {
class Handle;
}
namespace qv::mail::outbox {
struct OutgoingMessage;
}

namespace qv::admin {

inline constexpr std::chrono::hours kDownloadLifetime{24};
inline constexpr std::string_view kExportReadySubject = "Your mailbox download is ready";

// Submits one message through the SMTP relay (the environment's sender).
using MailSend = std::function<Result<std::string>(const mail::outbox::OutgoingMessage&)>;

struct ExportJobDeps {
    std::shared_ptr<store::Handle> store;       // never null
    std::shared_ptr<const config::Config> cfg;  // Origin; decrypts the owner's mail password
    MailSend send;                              // never empty
    std::shared_ptr<const Clock> clock;         // never null
    const config::Zone* localZone = nullptr;    // the expiry time's zone; null: UTC
    std::string exportsDir;                     // where archives are written
};

// Writes the archive of `email` for record `id` into exportsDir ("<sanitized address>-<unix
// seconds>.sqlite"), completes the record and, once it is really completed, mails the link.
void RunExport(const ExportJobDeps& deps, const std::string& email, int64_t id);

struct ExportReadyMail {
    std::string text;  // ten lines, no line feed after the last
    std::string html;
};
// The texts of the ready mail; `link` and `expiry` are placed as given (HTML-escaped there).
ExportReadyMail ExportReadyBodies(int64_t messages, int64_t sizeBytes, std::string_view expiry, std::string_view link);
// "Dec 16, 2026 3:04 PM" of t in `zone` (UTC when null).
std::string ExpiryText(Time t, const config::Zone* zone);
// The origin without trailing "/", then "/download/" and the token.
std::string DownloadLink(std::string_view origin, std::string_view token);

}  // namespace qv::admin
