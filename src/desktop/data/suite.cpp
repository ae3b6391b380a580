/*
 * Identifies which suite application is running and reads and writes the two files the suite
 * processes share. File calls start from SuiteDir, which picks the folder and creates it if
 * needed, so even a load or a clear can create it. Loads then pass through loadJSON and pick out
 * known members; saves build an ordered document and pass through writeIndented. Nothing is cached
 * here, so each load sees what is in the file at that moment. The writePrivate functions stand
 * apart: they take a finished path and prepare no folder.
 */
#include "desktop/data/suite.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "desktop/data/files.hpp"
#include "util/json.hpp"
#include "util/owner_only_folder.hpp"
#include "util/text.hpp"

namespace qv::desktop::suite {

namespace {

// Mail has to stay first: identity falls back to entry 0. ParseApp also compares the product names
// of this table, so they must differ from each other once lower-cased.
constexpr std::array<Identity, 5> kApps{{
    {App::Mail, "Quorvane", "Mail", "mail", "/mailbox/me/inbox", "org.quorvane.Quorvane.suite.mail"},
    {App::Calendar, "Tidewick", "Calendar", "calendar", "/calendar", "org.quorvane.Quorvane.suite.calendar"},
    {App::Notes, "Jotterby", "Notes", "notes", "/notes", "org.quorvane.Quorvane.suite.notes"},
    {App::Contacts, "Rosterly", "Contacts", "contacts", "/contacts", "org.quorvane.Quorvane.suite.contacts"},
    {App::Chat, "Murmelo", "Chat", "chat", "/chat", "org.quorvane.Quorvane.suite.chat"},
}};

// A text member of a JSON object: absent or null leaves `out` as it is, any other type fails.
Status readText(const nlohmann::json& obj, const char* name, std::string& out) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return Status::Ok();
    if (!it->is_string()) return Error(std::string("json: member \"") + name + "\" is not a string");
    out = it->get<std::string>();
    return Status::Ok();
}

// The parsed file, or nothing when it is missing.
Result<std::optional<nlohmann::json>> loadJSON(const std::string& name, const config::EnvLookup& env) {
    auto dir = SuiteDir(env);
    if (!dir) return dir.error();
    auto data = readWholeFile((std::filesystem::path(*dir) / name).string());
    if (!data) {
        // Only a missing file counts as "nothing stored"; other read errors are passed on, so the
        // caller can tell a signed-out user from an unreadable file.
        if (data.error().is(kNotFound)) return std::optional<nlohmann::json>();
        return data.error();
    }
    nlohmann::json doc = nlohmann::json::parse(*data, nullptr, false);
    if (doc.is_discarded()) return Error(name + ": invalid JSON");
    // A file holding just null is let through. LoadConfig then gives a Config with its default
    // members, and LoadSession gives nothing because no token was read.
    if (!doc.is_object() && !doc.is_null()) return Error(name + ": not a JSON object");
    return std::optional<nlohmann::json>(std::move(doc));
}

Status writeIndented(const std::string& path, const nlohmann::ordered_json& value) {
    return writeFileAtomic(path, json::encode(value, {.trailingNewline = true, .indent = 2}), 0600);
}

// Goes through SuiteDir, so the folder exists by the time a caller writes to the returned path.
Result<std::string> suiteFile(const std::string& name, const config::EnvLookup& env) {
    auto dir = SuiteDir(env);
    if (!dir) return dir.error();
    return (std::filesystem::path(*dir) / name).string();
}

}  // namespace

std::string_view key(App app) {
    switch (app) {
        case App::Mail:
            return "mail";
        case App::Calendar:
            return "calendar";
        case App::Notes:
            return "notes";
        case App::Contacts:
            return "contacts";
        case App::Chat:
            return "chat";
    }
    // Reached only by a value outside the enumeration; it agrees with the fallback of identity.
    return "mail";
}

// The reference points into the constant table, so it stays valid for the whole run.
const Identity& identity(App app) {
    for (const auto& id : kApps)
        if (id.app == app) return id;
    return kApps[0];
}

// The fixed words are tried first, then the product names: " Tidewick " becomes "tidewick",
// matches no fixed word, and gives Calendar through the table.
Result<App> ParseApp(std::string_view given) {
    const std::string s = text::toLower(text::trimSpace(given));
    if (s.empty() || s == "mail") return App::Mail;
    if (s == "chat") return App::Chat;
    if (s == "note" || s == "notes") return App::Notes;
    if (s == "contact" || s == "contacts") return App::Contacts;
    if (s == "calendar") return App::Calendar;
    for (const auto& id : kApps)
        if (s == text::toLower(id.Name)) return id.app;
    return Error("unknown app " + text::quote(given) + " (want mail|calendar|notes|contacts|chat)");
}

App FromExeName(std::string_view exePath) {
    // Both separators are searched, so a path written with backslashes is cut correctly on any
    // platform.
    size_t slash = exePath.find_last_of("/\\");
    std::string_view base = slash == std::string_view::npos ? exePath : exePath.substr(slash + 1);
    std::string name = text::toLower(base);
    // Only the last extension is cut: "/opt/Tidewick.exe" becomes "tidewick" and gives Calendar,
    // while "Tidewick.1.exe" becomes "tidewick.1", which ParseApp does not know, and so gives
    // Mail.
    if (size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
    auto app = ParseApp(name);
    return app ? *app : App::Mail;
}

Result<std::string> SuiteDir(const config::EnvLookup& env) {
    std::string dir = config::getEnv(env, "QV_SUITE_DIR", "");
    if (dir.empty()) {
        auto base = UserConfigDir(env);
        if (!base) return base.error();
        dir = (std::filesystem::path(*base) / "QuorvaneSuite").string();
    }
    // Owner-only like the data folder: it holds the session. An older wider one is narrowed.
    if (Status st = makeOwnerOnlyFolder(dir, {.createParents = true, .followLink = true, .mustNarrow = false}); !st)
        return Error("mkdir " + st.error().message);
    return dir;
}

Result<std::optional<Config>> LoadConfig(const config::EnvLookup& env) {
    auto doc = loadJSON("suite.json", env);
    if (!doc) return doc.error();
    if (!*doc) return std::optional<Config>();
    Config cfg;
    // find on a null document returns end(), so the statement is harmless before is_object is
    // tested. An absent or null "connection" keeps the defaults; a different type, here or in the
    // two texts below, fails the whole load.
    if (auto it = (*doc)->find("connection"); (*doc)->is_object() && it != (*doc)->end() && !it->is_null()) {
        if (!it->is_object()) return Error("suite.json: \"connection\" is not an object");
        if (Status st = readText(*it, "mode", cfg.connection.mode); !st) return st.error();
        if (Status st = readText(*it, "instance_url", cfg.connection.instance_url); !st) return st.error();
    }
    return std::optional<Config>(std::move(cfg));
}

Result<std::optional<Session>> LoadSession(const config::EnvLookup& env) {
    auto doc = loadJSON("session.json", env);
    if (!doc) return doc.error();
    if (!*doc) return std::optional<Session>();
    Session s;
    if ((*doc)->is_object()) {
        // The table points at the members of s, so s must stay in place until the loop is done; it
        // is moved only at the end.
        const std::array<std::pair<const char*, std::string*>, 3> fields{
            {{"token", &s.token}, {"email", &s.email}, {"instance_url", &s.instance_url}}};
        for (auto [name, field] : fields)
            if (Status st = readText(**doc, name, *field); !st) return st.error();
    }
    // The token decides: a file with an email and address but no token reads as signed out, and
    // those two values are dropped.
    if (s.token.empty()) return std::optional<Session>();
    return std::optional<Session>(std::move(s));
}

Status writePrivate(const std::string& path, const Config& cfg) {
    // The order of these assignments is the order in the file. A plain json object would sort by
    // name and put "instance_url" before "mode".
    nlohmann::ordered_json conn;
    conn["mode"] = cfg.connection.mode;
    conn["instance_url"] = cfg.connection.instance_url;
    nlohmann::ordered_json doc;
    doc["connection"] = std::move(conn);
    return writeIndented(path, doc);
}

Status writePrivate(const std::string& path, const Session& s) {
    nlohmann::ordered_json doc;
    doc["token"] = s.token;
    doc["email"] = s.email;
    doc["instance_url"] = s.instance_url;
    return writeIndented(path, doc);
}

Status Save(const Config& cfg, const config::EnvLookup& env) {
    auto path = suiteFile("suite.json", env);
    if (!path) return path.error();
    return writePrivate(*path, cfg);
}

// Overloaded on the type saved: a Session goes to session.json, a Config to suite.json.
Status Save(const Session& s, const config::EnvLookup& env) {
    auto path = suiteFile("session.json", env);
    if (!path) return path.error();
    return writePrivate(*path, s);
}

Status ClearSession(const config::EnvLookup& env) {
    auto path = suiteFile("session.json", env);
    if (!path) return path.error();
    // ENOENT means the file is already gone, which is the wanted result, so clearing twice
    // succeeds both times.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return Error("remove " + *path + ": " + std::strerror(errno));
    return Status::Ok();
}

}  // namespace qv::desktop::suite
