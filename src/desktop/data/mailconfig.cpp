/*
 * Turns the mail-server settings into JSON and back, for the file on disk and for the two web
 * answers of MailConfigHandler. The handler loads the file once when it is built and afterwards
 * answers Get from memory. Save takes a request through fixed steps: read the body, decode it
 * strictly, check it, probe both servers, write the file, replace the copy in memory, and last run
 * the callback. Each failing step answers at once, so nothing after it happens.
 */
#include "desktop/data/mailconfig.hpp"

#include <fmt/format.h>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "desktop/data/files.hpp"
#include "http/request.hpp"
#include "setup/probe.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace qv::desktop {

namespace {

std::string filePath(const std::string& dir) { return (std::filesystem::path(dir) / "mailserver.json").string(); }

// True for an empty text too, since the loop then has nothing to reject.
bool blank(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

// Used for both the file and the Get answer, so a member added here shows up in both. An
// ordered_json keeps the members in the order they are set here; a plain json object would sort
// them by name.
nlohmann::ordered_json toJSON(const config::MailServerSettings& s) {
    nlohmann::ordered_json j;
    j["imapHost"] = s.IMAPHost;
    j["imapPort"] = s.IMAPPort;
    j["imapTls"] = s.IMAPTLS;
    j["smtpHost"] = s.SMTPHost;
    j["smtpPort"] = s.SMTPPort;
    j["smtpTls"] = s.SMTPTLS;
    return j;
}

// A member of the wrong type is a decoding failure, as a typed decoder reports it.
Status take(const nlohmann::json& doc, const char* key, std::string& out) {
    // An absent or null member is no error and leaves `out` as it was, so callers set the defaults
    // beforehand.
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return Status::Ok();
    if (!it->is_string()) return Error(std::string("json: cannot read ") + key + " as text");
    out = it->get<std::string>();
    return Status::Ok();
}
Status take(const nlohmann::json& doc, const char* key, int64_t& out) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return Status::Ok();
    // Only a JSON integer passes: 993 is taken, while 993.5 and the text "993" are refused.
    if (!it->is_number_integer()) return Error(std::string("json: cannot read ") + key + " as an integer");
    out = it->get<int64_t>();
    return Status::Ok();
}
Status take(const nlohmann::json& doc, const char* key, bool& out) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return Status::Ok();
    if (!it->is_boolean()) return Error(std::string("json: cannot read ") + key + " as a boolean");
    out = it->get<bool>();
    return Status::Ok();
}

// "IMAP server: …" when the server does not answer; empty when it does.
std::string unanswered(const ServerProbe& probe, std::string_view which, const std::string& host, int64_t port) {
    Status st = probe(host, port);
    if (st) return {};
    // The probe's own message goes to the log only; the returned sentence is built from the host
    // and port and is meant for the page.
    log::printf("[desktop] mail-config save: {} server {}:{}: {}", which, host, port, st.error().message);
    if (st.error().is(ErrorKind::NameNotFound))
        return fmt::format("{} server: the name {} cannot be found", which, host);
    return fmt::format("{} server: nothing answers at {} port {}", which, host, port);
}

}  // namespace

ServerProbe tcpProbe(std::chrono::milliseconds deadline) {
    // The deadline is captured by value, so the returned probe can be kept after this call ends.
    return [deadline](const std::string& host, int64_t port) { return setup::ProbeServer(host, port, deadline); };
}

config::MailServerSettings emptyMailServer() {
    // Every member is set here, so the result does not depend on the defaults that
    // MailServerSettings itself declares.
    config::MailServerSettings s;
    s.IMAPHost.clear();
    s.IMAPPort = 0;
    s.IMAPTLS = false;
    s.SMTPHost.clear();
    s.SMTPPort = 0;
    s.SMTPTLS = false;
    return s;
}

std::string encodeMailServer(const config::MailServerSettings& s, int indent) {
    return json::encode(toJSON(s), {.trailingNewline = false, .indent = indent});
}

// The strict reader, used for requests: one wrong member refuses the whole text, unlike
// readMailServerFile.
Result<config::MailServerSettings> decodeMailServer(std::string_view text) {
    // The last argument turns exceptions off; a syntax error then gives a discarded value, which
    // has to be tested before use.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return Error("json: invalid syntax");
    if (!doc.is_object()) return Error("json: not an object");
    config::MailServerSettings s = emptyMailServer();
    // The braced list runs all six calls, left to right, before the loop looks at any result. The
    // first failure in list order is returned: with a text imapPort and a text smtpTls, the error
    // names imapPort.
    for (Status st :
         {take(doc, "imapHost", s.IMAPHost), take(doc, "imapPort", s.IMAPPort), take(doc, "imapTls", s.IMAPTLS),
          take(doc, "smtpHost", s.SMTPHost), take(doc, "smtpPort", s.SMTPPort), take(doc, "smtpTls", s.SMTPTLS)})
        if (!st) return st.error();
    return s;
}

config::MailServerSettings readMailServerFile(const std::string& dir) {
    auto text = readWholeFile(filePath(dir));
    if (!text) return emptyMailServer();
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    config::MailServerSettings s = emptyMailServer();
    // A discarded value is not an object either, so this one test covers syntax errors as well as
    // arrays, numbers and the like.
    if (!doc.is_object()) return s;
    // Members decode one by one: a wrong type loses that member only.
    (void)take(doc, "imapHost", s.IMAPHost);
    (void)take(doc, "imapPort", s.IMAPPort);
    (void)take(doc, "imapTls", s.IMAPTLS);
    (void)take(doc, "smtpHost", s.SMTPHost);
    (void)take(doc, "smtpPort", s.SMTPPort);
    (void)take(doc, "smtpTls", s.SMTPTLS);
    return s;
}

// Members are initialised in declaration order, so dir_ is ready when current_ reads it. An empty
// folder means the feature is off: without the test, the path would become plain "mailserver.json"
// in the working directory. Get and Save answer 404 in that state.
MailConfigHandler::MailConfigHandler(std::string dir, ServerProbe probe)
    : dir_(std::move(dir)),
      probe_(std::move(probe)),
      current_(dir_.empty() ? emptyMailServer() : readMailServerFile(dir_)) {}

// Takes effect from the next successful Save; the new callback is not run for the settings already
// held.
void MailConfigHandler::SetOnSave(std::function<void(const config::MailServerSettings&)> onSave) {
    std::lock_guard lk(mu_);
    onSave_ = std::move(onSave);
}

config::MailServerSettings MailConfigHandler::Current() const {
    std::lock_guard lk(mu_);
    return current_;
}

Result<web::Reply> MailConfigHandler::Get(http::Request&) {
    if (dir_.empty()) return web::Reply::plainError(404, "404 page not found");
    // One snapshot feeds both members below, so "configured" describes the same settings as
    // "config" even if a Save finishes in between.
    const config::MailServerSettings s = Current();
    nlohmann::ordered_json out;
    out["config"] = toJSON(s);
    out["configured"] = app::IsConfigured(s);
    return web::Reply::json(200, out);
}

Result<web::Reply> MailConfigHandler::Save(http::Request& r) {
    if (dir_.empty()) return web::Reply::plainError(404, "404 page not found");
    // A request without a body object counts as an empty text and ends in the blank check below.
    auto body = r.body ? r.body->readAll(kMailConfigBodyLimit) : Result<std::string>(std::string());
    if (!body) return web::Reply::jsonError(413, "request body too large");
    if (blank(*body)) {
        log::printf(
            "[desktop] mail-config save: EMPTY body received (webview body loss; no X-QV-Body-Mirror present: {})",
            !r.headers.has("X-QV-Body-Mirror"));
        return web::Reply::jsonError(
            400, "Request arrived empty (webview body loss). Please restart the app and try again.");
    }
    auto decoded = decodeMailServer(*body);
    if (!decoded) {
        log::printf("[desktop] mail-config save: bad JSON: {}", decoded.error().message);
        return web::Reply::jsonError(400, "Invalid request: could not read server details");
    }
    // Ports beyond 65535 name no server; the page offers 1-65535 and so does the server.
    if (!app::IsConfigured(*decoded) || decoded->IMAPPort > 65535 || decoded->SMTPPort > 65535)
        return web::Reply::jsonError(400, "IMAP and SMTP host/port are required");
    // A name that does not exist or a port where nothing answers is said now, not at sign-in.
    std::string refused = unanswered(probe_, "IMAP", decoded->IMAPHost, decoded->IMAPPort);
    // Runs even when IMAP has already failed, so one answer can name both servers, joined by ". ".
    // The probes run one after the other, each with its own deadline, so their waiting times add
    // up.
    if (std::string smtp = unanswered(probe_, "SMTP", decoded->SMTPHost, decoded->SMTPPort); !smtp.empty())
        refused += (refused.empty() ? "" : ". ") + smtp;
    if (!refused.empty()) return web::Reply::jsonError(400, refused);
    // The file comes first: when the write fails, current_ is unchanged and the callback does not
    // run, so the running configuration keeps its old servers.
    if (Status st = writeFileAtomic(filePath(dir_), encodeMailServer(*decoded, 2), 0600); !st)
        return web::serverFailure("[desktop] mail-config save", st.error(), kSaveFailedText);
    // Copied out under the lock and called after it is released. The mutex is not recursive, so a
    // callback that used Current or SetOnSave under the lock would deadlock.
    std::function<void(const config::MailServerSettings&)> onSave;
    {
        std::lock_guard lk(mu_);
        current_ = *decoded;
        onSave = onSave_;
    }
    // Calling an empty std::function throws, hence the test for the case where SetOnSave has
    // installed nothing.
    if (onSave) onSave(*decoded);
    web::Reply ok;
    ok.headers.set("Content-Type", "application/json");
    ok.body = R"({"success":true})";
    return ok;
}

std::shared_ptr<app::DesktopConfigHandler> newMailConfigHandler(const std::string& dir) {
    return std::make_shared<MailConfigHandler>(dir);
}

}  // namespace qv::desktop
