// The five suite applications that share this executable, and the suite folder with the files
// every suite process shares: the connection choice (suite.json) and the login to the hosted
// instance (session.json). The table is read-only; the file functions may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/env.hpp"
#include "util/result.hpp"

namespace qv::desktop::suite {

enum class App { Mail, Calendar, Notes, Contacts, Chat };

struct Identity {
    App app;
    std::string_view Name;       // product name: window title, executable base name
    std::string_view ShortName;  // the plain word
    std::string_view Slug;       // log files, icons, badges, updates
    std::string_view StartRoute;
    std::string_view SingleID;  // single-instance lock
};

// The key text: "mail", "calendar", "notes", "contacts", "chat".
std::string_view key(App app);
const Identity& identity(App app);

// Trimmed and lower-cased: "" or "mail", "chat", "note(s)", "contact(s)", "calendar", or an
// application's product name. Error: "unknown app "x" (want mail|calendar|notes|contacts|chat)"
// quoting the text as given.
Result<App> ParseApp(std::string_view text);
// The last path element, lower-cased, without its extension, through ParseApp; else mail.
App FromExeName(std::string_view exePath);

// QV_SUITE_DIR when set and not empty, else <user config folder>/QuorvaneSuite; created with
// its missing parents, mode 0700, at every call.
Result<std::string> SuiteDir(const config::EnvLookup& env = config::processEnv());

struct Connection {
    std::string mode;  // "hosted" or "local"; anything else means the single-process desktop
    std::string instance_url;
};
struct Config {
    Connection connection;
};

struct Session {
    std::string token;
    std::string email;
    std::string instance_url;
};

// A missing file gives nothing and no error; a folder or read error, or invalid JSON, an error.
Result<std::optional<Config>> LoadConfig(const config::EnvLookup& env = config::processEnv());
Status Save(const Config& cfg, const config::EnvLookup& env = config::processEnv());
// As LoadConfig; a session with an empty token also gives nothing.
Result<std::optional<Session>> LoadSession(const config::EnvLookup& env = config::processEnv());
Status Save(const Session& s, const config::EnvLookup& env = config::processEnv());
// Deletes session.json; a missing file is no error.
Status ClearSession(const config::EnvLookup& env = config::processEnv());

// Indented JSON (two spaces, members in declared order, one line feed), mode 0600.
Status writePrivate(const std::string& path, const Config& cfg);
Status writePrivate(const std::string& path, const Session& s);

}  // namespace qv::desktop::suite
