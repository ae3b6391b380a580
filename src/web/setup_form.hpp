// The set-up page's form: what it holds after the checks the page cannot be trusted with, the
// database it names, and the setup.json written from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "setup/probe.hpp"
#include "util/result.hpp"

namespace qv::web {

struct SetupForm {
    bool sqlite = false;
    std::string dbHost, dbName, dbUser, dbPass, dbFile;
    int64_t dbPort = 3306;
    std::string imapHost, smtpHost;
    int64_t imapPort = 993, smtpPort = 587;
    bool imapTLS = true, smtpTLS = true;
    std::string origin, tlsDomains, tlsEmail;
    bool tlsStaging = false;
    int64_t listenPort = 5174, syncInterval = 300;
    std::string attachmentsDir;
    bool spamLogs = false;
};

// The page's JSON object. Texts are trimmed (the database password is taken as typed); a member
// of another type reads as absent. The error's message is the answer's text when the database
// part does not hold what every step needs.
Result<SetupForm> decodeSetupForm(const nlohmann::json& j);

// Ok when a mail server's host is given and its port is 1 to 65535; else "<what> host required"
// or "<what> port must be 1 to 65535".
Status setupMailServerComplete(const std::string& host, int64_t port, std::string_view what);

setup::DatabaseTarget setupDatabaseTarget(const SetupForm& f);

// setup.json's text, with a fresh session secret.
std::string setupFileText(const SetupForm& f);

}  // namespace qv::web
