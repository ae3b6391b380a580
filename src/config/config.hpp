// The process-wide configuration record, built once at start by Load() from four layers
// (environment with defaults, the stored-password key, setup.json, dbconfig.json) and
// shared by pointer. Read without locks after start-up, except the six mail-server fields,
// which the desktop mail-server settings rewrite live: read them through MailServer().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/env.hpp"
#include "config/sealing_key.hpp"
#include "util/result.hpp"

namespace date {
class time_zone;
}

namespace qv::config {

// The built-in placeholders; the session-secret check refuses the first.
inline constexpr std::string_view kDefaultJWTSecret = "change-this-insecure-secret";
inline constexpr std::string_view kDefaultDBPass = "changeme";

// The version text carried in the executable, "1.5.0".
extern const std::string Version;

struct MailServerSettings {
    std::string IMAPHost = "localhost";
    int64_t IMAPPort = 993;
    bool IMAPTLS = true;
    std::string SMTPHost = "localhost";
    int64_t SMTPPort = 587;
    bool SMTPTLS = true;
};

// The session-secret refusal: "<Reason> — set JWT_SECRET to 32+ random bytes (e.g. ...) and restart".
struct JWTSecretError {
    std::string Reason;
    std::string message() const;
};

class Config {
public:
    Config() = default;
    Config(const Config& other);
    Config& operator=(const Config& other);

    std::string Domain = "localhost";
    std::string Origin = "http://localhost:5174";
    std::string DBHost = "localhost";
    int64_t DBPort = 3306;
    std::string DBName = "quorvane";
    std::string DBUser = "quorvane";
    std::string DBPass = std::string(kDefaultDBPass);
    std::string JWTSecret = std::string(kDefaultJWTSecret);
    int64_t SyncInterval = 300;
    std::string AttachmentDir = "./attachments";
    std::string Port = "5174";
    bool SpamLog = false;
    std::string SpamLogDir = "./spam-logs";
    std::string SQLitePath = "quorvane.db";
    std::string AutoTLSDomains;
    std::string AutoTLSEmail;
    bool AutoTLSStaging = false;
    std::string AutoTLSCA;
    std::string AutoTLSRootCert;
    bool DisableHTTP = false;
    SealingKey EncryptionKey;  // 32 bytes, derived from the environment's session secret when first used

    // IMAPHost, IMAPPort, IMAPTLS, SMTPHost, SMTPPort, SMTPTLS: a consistent snapshot.
    MailServerSettings MailServer() const;
    void SetMailServer(const MailServerSettings& s);

    bool SecureCookies() const;
    bool UsesDefaultJWTSecret() const;
    bool JWTSecretTooShort() const;
    std::optional<JWTSecretError> ValidateJWTSecret() const;

    // Stored mail passwords: "nonce:tag:ciphertext", lower-case hex, AES-256-GCM.
    Result<std::string> EncryptPassword(std::string_view password) const;
    Result<std::string> DecryptPassword(std::string_view stored) const;

private:
    mutable std::mutex mailMu_;  // guards mail_
    MailServerSettings mail_;
};

struct LoadOptions {
    EnvLookup env = processEnv();
    // Where the "[config] ..." file problems go (standard error by default).
    std::function<void(std::string_view line)> errorLine;
};

// Never fails: file problems are printed and skipped.
std::shared_ptr<Config> Load(const LoadOptions& opts = {});

struct SetupTLS {
    std::string domains, email;
    bool staging = false, disable_http = false;
};
struct SetupDB {
    std::string engine, host;
    int64_t port = 0;
    std::string name, user, pass, path;
};
struct SetupMail {
    std::string host;
    int64_t port = 0;
    bool tls = false;
};
struct SetupFile {
    std::string jwt_secret, origin;
    std::optional<SetupTLS> auto_tls;
    std::optional<SetupDB> db;
    std::optional<SetupMail> imap, smtp;
    std::string port, attachment_dir;
    int64_t sync_interval = 0;
    bool spam_log = false;
    std::string spam_log_dir;
};

struct DBConfig {
    std::string host;
    int64_t port = 0;
    std::string name, user, pass;
};

std::string setupPath(const EnvLookup& env);
std::string dbOverridePath(const EnvLookup& env);

// None with no error when the file is missing.
Result<std::optional<SetupFile>> LoadSetupFile(const EnvLookup& env = processEnv());
Result<std::optional<DBConfig>> LoadDBOverride(const EnvLookup& env = processEnv());
Status SaveDBOverride(const DBConfig& cfg, const EnvLookup& env = processEnv());
bool HasDBOverride(const EnvLookup& env = processEnv());
bool DBConfigured(const EnvLookup& env = processEnv());

// The display zone, resolved once per process (logs once when DISPLAY_TZ is set); nullptr (UTC)
// where the system has no zone files: config/zone.hpp resolves zones there too.
const date::time_zone* DisplayTZ();
// The resolution itself, for tests: local zone, or the DISPLAY_TZ zone when it loads.
const date::time_zone* resolveDisplayTZ(const EnvLookup& env);

std::string APNSEnv(const EnvLookup& env = processEnv());

}  // namespace qv::config
