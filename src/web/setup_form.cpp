/*
 * Turns the JSON of the setup page into a SetupForm, and the form into a database target or the
 * text of a configuration file. decodeSetupForm refuses only an unusable database section; other
 * values that are missing or of the wrong type fall back to defaults. Mail servers are checked
 * separately by setupMailServerComplete. setupFileText writes database and mail values as they
 * stand, so the checks belong before it.
 */
#include "web/setup_form.hpp"

#include <nlohmann/json.hpp>

#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "web/request_kit.hpp"

namespace qv::web {

namespace {

bool setupValidPort(int64_t p) { return p >= 1 && p <= 65535; }

// A missing section reads as an empty object, so callers need no separate case. The fallback is
// static because a reference is returned; otherwise the reference leads into j, which must outlive
// it.
const nlohmann::json& setupObject(const nlohmann::json& j, const char* key) {
    static const nlohmann::json empty = nlohmann::json::object();
    auto it = j.find(key);
    return it != j.end() && it->is_object() ? *it : empty;
}

std::string setupText(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? text::trimSpace(it->get<std::string>()) : std::string();
}

// A fraction, a quoted number such as "993" or one beyond 64 bits gives the default. The range is
// left to the callers.
int64_t setupNumber(const nlohmann::json& o, const char* key, int64_t dflt) {
    auto it = o.find(key);
    return it != o.end() ? jsonInt64(*it).value_or(dflt) : dflt;
}

bool setupFlag(const nlohmann::json& o, const char* key, bool dflt) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() ? it->get<bool>() : dflt;
}

}  // namespace

Result<SetupForm> decodeSetupForm(const nlohmann::json& j) {
    SetupForm f;
    const auto& db = setupObject(j, "database");
    const std::string driver = setupText(db, "driver");
    if (driver != "mysql" && driver != "sqlite") return Error("Choose MariaDB/MySQL or SQLite");
    f.sqlite = driver == "sqlite";
    if (f.sqlite) {
        f.dbFile = setupText(db, "file");
        if (f.dbFile.empty()) return Error("SQLite file required");
    } else {
        f.dbHost = setupText(db, "host");
        // The default 0 lies outside the valid range, so a missing port ends in the port error
        // below.
        f.dbPort = setupNumber(db, "port", 0);
        f.dbName = setupText(db, "name");
        f.dbUser = setupText(db, "user");
        // Read without setupText, whose trimming would cut spaces that belong to the password. A
        // missing one stays empty and is not refused.
        auto pw = db.find("password");
        if (pw != db.end() && pw->is_string()) f.dbPass = pw->get<std::string>();  // as typed
        if (f.dbHost.empty() || f.dbName.empty() || f.dbUser.empty())
            return Error("Database host, name and user required");
        if (!setupValidPort(f.dbPort)) return Error("Database port must be 1 to 65535");
    }
    const auto& imap = setupObject(j, "imap");
    f.imapHost = setupText(imap, "host");
    // A missing port stays 0 and passes here; setupMailServerComplete is what refuses it.
    f.imapPort = setupNumber(imap, "port", 0);
    f.imapTLS = setupFlag(imap, "tls", true);
    const auto& smtp = setupObject(j, "smtp");
    f.smtpHost = setupText(smtp, "host");
    f.smtpPort = setupNumber(smtp, "port", 0);
    f.smtpTLS = setupFlag(smtp, "tls", true);
    f.origin = setupText(j, "public_origin");
    const auto& tls = setupObject(j, "autotls");
    f.tlsDomains = setupText(tls, "domains");
    f.tlsEmail = setupText(tls, "email");
    f.tlsStaging = setupFlag(tls, "staging", false);
    // The default covers only a missing or non-integer value: 70000 is kept in the form and later
    // left out by setupFileText.
    f.listenPort = setupNumber(j, "listen_port", 5174);
    f.syncInterval = setupNumber(j, "sync_interval", 300);
    f.attachmentsDir = setupText(j, "attachments_dir");
    f.spamLogs = setupFlag(j, "spam_logs", false);
    return f;
}

// `what` begins the message: "IMAP" with an empty host gives "IMAP host required".
Status setupMailServerComplete(const std::string& host, int64_t port, std::string_view what) {
    if (host.empty()) return Error(std::string(what) + " host required");
    if (!setupValidPort(port)) return Error(std::string(what) + " port must be 1 to 65535");
    return Status::Ok();
}

// Copies the fields of both drivers; those of the driver not chosen keep their initial values, so
// t.sqlite decides which ones count.
setup::DatabaseTarget setupDatabaseTarget(const SetupForm& f) {
    setup::DatabaseTarget t;
    t.sqlite = f.sqlite;
    t.file = f.dbFile;
    t.host = f.dbHost;
    t.port = f.dbPort;
    t.name = f.dbName;
    t.user = f.dbUser;
    t.password = f.dbPass;
    return t;
}

std::string setupFileText(const SetupForm& f) {
    nlohmann::ordered_json doc;
    // Drawn anew on each call, so two calls with the same form give different texts.
    doc["jwt_secret"] = crypto::randomHex(32);
    if (!f.origin.empty()) doc["origin"] = f.origin;
    if (!f.tlsDomains.empty())
        doc["auto_tls"] = {{"domains", f.tlsDomains}, {"email", f.tlsEmail}, {"staging", f.tlsStaging}};
    if (f.sqlite) doc["db"] = {{"engine", "sqlite"}, {"path", f.dbFile}};
    else
        doc["db"] = {{"engine", "mysql"}, {"host", f.dbHost}, {"port", f.dbPort},
                     {"name", f.dbName},  {"user", f.dbUser}, {"pass", f.dbPass}};
    doc["imap"] = {{"host", f.imapHost}, {"port", f.imapPort}, {"tls", f.imapTLS}};
    doc["smtp"] = {{"host", f.smtpHost}, {"port", f.smtpPort}, {"tls", f.smtpTLS}};
    // Written as a string, unlike the database and mail ports, and left out when out of range.
    if (setupValidPort(f.listenPort)) doc["port"] = std::to_string(f.listenPort);
    if (!f.attachmentsDir.empty()) doc["attachment_dir"] = f.attachmentsDir;
    // Zero or a negative interval is left out of the file.
    if (f.syncInterval > 0) doc["sync_interval"] = f.syncInterval;
    doc["spam_log"] = f.spamLogs;
    if (f.spamLogs) doc["spam_log_dir"] = "./spam-logs";
    return json::encode(doc, {.trailingNewline = true, .indent = 2});
}

}  // namespace qv::web
