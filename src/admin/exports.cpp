/*
 * Runs one mailbox export job and mails the owner a download link. RunExport marks the record
 * running, writes the archive, completes the record with size and digest, and reads it back before
 * handing over to notifyExportReady. That creates the download token, builds both mail bodies with
 * the text helpers and sends them using the owner's own mail password. A failed archive is
 * recorded on the record; the other failures are only logged.
 */
#include "admin/exports.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "admin/account_password.hpp"
#include "admin/archive/archive.hpp"
#include "config/config.hpp"
#include "config/zone.hpp"
#include "mail/outbox/message.hpp"
#include "store/accounts.hpp"
#include "store/backups.hpp"
#include "store/handle.hpp"
#include "util/html_escape.hpp"
#include "util/log.hpp"

namespace qv::admin {

namespace {

constexpr std::string_view kFileSentence =
    "This file contains your messages, labels and folder structure. It can be used to seed a new Quorvane account.";

void notifyExportReady(const ExportJobDeps& deps, const std::string& email, int64_t id, int64_t messages,
                       int64_t size) {
    const std::shared_ptr<sql::Pool> pool = deps.store->pool();
    // Comes first because the mail quotes both the token and its expiry time.
    auto link = store::CreateDownloadToken(*pool, id, email, kDownloadLifetime, deps.clock->now());
    if (!link) {
        log::printf("[admin] export #{}: create download token: {}", id, link.error().message);
        return;
    }
    const ExportReadyMail bodies = ExportReadyBodies(messages, size, ExpiryText(link->ExpiresAt, deps.localZone),
                                                     DownloadLink(deps.cfg->Origin, link->Token));
    auto creds = accountPassword(*pool, *deps.cfg, email);
    if (!creds) {
        log::printf("[admin] export #{}: notify send (no credentials): {}", id, creds.error().message);
        return;
    }
    mail::outbox::OutgoingMessage msg;
    // The owner is both sender and recipient, and the login below is theirs too, so the job needs
    // the account's stored password.
    msg.From = email;
    msg.To = {email};
    msg.Subject = std::string(kExportReadySubject);
    msg.BodyText = bodies.text;
    msg.BodyHTML = bodies.html;
    msg.Username = email;
    msg.Password = *creds;
    if (auto sent = deps.send(msg); !sent) {
        log::printf("[admin] export #{}: notify email failed: {}", id, sent.error().message);
        return;
    }
    log::printf("[admin] export #{}: notification email sent to {}", id, email);
}

}  // namespace

std::string DownloadLink(std::string_view origin, std::string_view token) {
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    // An origin made only of slashes ends up empty here and gives a link that starts at
    // "/download/".
    return std::string(origin) + "/download/" + std::string(token);
}

std::string ExpiryText(Time t, const config::Zone* zone) {
    // Shifts the time to the zone's wall clock, so the calendar arithmetic below can treat it as
    // if it were UTC.
    const Time local = zone ? zone->toLocal(t) : t;
    // floor rounds towards the earlier day, so the remainder used for the time of day is never
    // negative, even for times before 1970.
    const auto days = std::chrono::floor<std::chrono::days>(local);
    const std::chrono::year_month_day ymd{days};
    const auto tod = std::chrono::hh_mm_ss(std::chrono::floor<std::chrono::seconds>(local - days));
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int hour = static_cast<int>(tod.hours().count());
    // Hours 0 and 12 both show as 12: 00:05 gives "12:05 AM", 12:05 gives "12:05 PM" and 15:04
    // gives "3:04 PM".
    const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    // Months count from 1 and the table from 0, hence the subtraction.
    return fmt::format("{} {}, {} {}:{:02} {}", kMonths[static_cast<unsigned>(ymd.month()) - 1],
                       static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()), hour12,
                       static_cast<int>(tod.minutes().count()), hour < 12 ? "AM" : "PM");
}

ExportReadyMail ExportReadyBodies(int64_t messages, int64_t sizeBytes, std::string_view expiry, std::string_view link) {
    // A megabyte is 1024 * 1024 bytes here: 1572864 bytes give "1.5 MB", and sizes below about 52
    // kB show as "0.0 MB".
    const std::string sizeText = fmt::format("{:.1f} MB", static_cast<double>(sizeBytes) / 1048576.0);
    ExportReadyMail out;
    out.text = fmt::format(
        "Your mailbox export is ready.\n\nMessages: {}\nSize: {}\n\nDownload (valid until {}):\n{}\n\n{}\n— Quorvane",
        messages, sizeText, expiry, link, kFileSentence);
    // The link lands inside a quoted attribute, so it must be escaped like the other text
    // arguments. The message count is a number and kFileSentence a constant without markup
    // characters, so both go in as they are.
    out.html = fmt::format(
        "<div style=\"font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,Helvetica,Arial,sans-serif;"
        "max-width:520px;margin:0 auto;padding:24px;color:#1f2937\">"
        "<h2 style=\"margin:0 0 16px\">Your mailbox download is ready</h2>"
        "<p>Messages: <strong>{}</strong> &middot; Size: <strong>{}</strong></p>"
        "<p><a href=\"{}\" style=\"display:inline-block;background:#2563eb;color:#ffffff;padding:10px 18px;"
        "border-radius:6px;text-decoration:none;font-weight:bold\">Download SQLite file</a></p>"
        "<p style=\"font-size:12px;color:#6b7280\">Link expires {}.</p>"
        "<p style=\"font-size:12px;color:#6b7280\">{}</p></div>",
        messages, text::htmlEscaped(sizeText), text::htmlEscaped(link), text::htmlEscaped(expiry), kFileSentence);
    return out;
}

void RunExport(const ExportJobDeps& deps, const std::string& email, int64_t id) {
    // Holding the shared pointer keeps this pool alive until the job ends.
    const std::shared_ptr<sql::Pool> pool = deps.store->pool();
    // A failure here does not stop the export; whether the record really completed is checked near
    // the end.
    if (Status st = store::SetBackupRunning(*pool, id); !st)
        log::printf("[admin] export #{}: set running: {}", id, st.error().message);
    const std::string stem = fmt::format("{}-{}", archive::SanitizeFilename(email), toUnixSeconds(deps.clock->now()));
    std::string path = (std::filesystem::path(deps.exportsDir) / (stem + ".sqlite")).string();
    // Two exports of one account within a second would share the name; the second must not
    // replace the file (and so the digest) of the first.
    std::error_code ec;
    if (std::filesystem::exists(path, ec))
        path = (std::filesystem::path(deps.exportsDir) / fmt::format("{}-{}.sqlite", stem, id)).string();
    auto out = archive::Export(*pool, email, path, deps.cfg->AttachmentDir);
    if (!out) {
        log::printf("[admin] export #{} ({}) failed: {}", id, email, out.error().message);
        (void)store::FailBackup(*pool, id, out.error().message, deps.clock->now());
        return;
    }
    struct stat info {};
    // A failed stat does not fail the export: the record and the mail then carry size 0.
    const int64_t size = ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
    if (Status st = store::CompleteBackup(*pool, id, out->Stats.Messages, path, size, out->SHA256, deps.clock->now());
        !st)
        log::printf("[admin] export #{}: complete record: {}", id, st.error().message);
    log::printf("[admin] export #{} ({}): {} messages, {} labels -> {} ({} bytes)", id, email, out->Stats.Messages,
                out->Stats.Labels, path, size);
    // A link to a record that did not complete would only ever answer "not ready".
    auto record = store::GetBackupByID(*pool, id);
    // Covers a failed read, a record that no longer exists, and a CompleteBackup that failed and
    // was only logged above.
    if (!record || !*record || (*record)->Status != store::kBackupCompleted) {
        log::printf("[admin] export #{}: record not completed; no download link mailed", id);
        return;
    }
    notifyExportReady(deps, email, id, out->Stats.Messages, size);
}

}  // namespace qv::admin
