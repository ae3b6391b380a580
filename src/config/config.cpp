/*
 * Assembles the configuration from environment values, then the setup file, then the database
 * override, and derives the key for stored passwords last. Mail-server fields are collected in a
 * local record during loading and published in one step, since afterwards they are the only fields
 * guarded by a lock. Load does not run ValidateJWTSecret itself; that check is left to the caller.
 */
#include "config/config.hpp"

#include <cstdio>

#include "config/layers.hpp"
#include "util/text.hpp"

namespace qv::config {

std::string JWTSecretError::message() const {
    return Reason +
           " — set JWT_SECRET to 32+ random bytes "
           "(e.g. run the setup wizard or: openssl rand -hex 32) and restart";
}

// Written by hand because the mutex member cannot be copied; the new object gets its own mutex and
// takes the values by assignment.
Config::Config(const Config& o) { *this = o; }

// A new field must be added to this list by hand, or copies silently keep their previous value for
// it. Only the mail fields are copied under a lock, so the others must not be changing meanwhile.
Config& Config::operator=(const Config& o) {
    if (this == &o) return *this;
    Domain = o.Domain;
    Origin = o.Origin;
    DBHost = o.DBHost;
    DBPort = o.DBPort;
    DBName = o.DBName;
    DBUser = o.DBUser;
    DBPass = o.DBPass;
    JWTSecret = o.JWTSecret;
    SyncInterval = o.SyncInterval;
    AttachmentDir = o.AttachmentDir;
    Port = o.Port;
    SpamLog = o.SpamLog;
    SpamLogDir = o.SpamLogDir;
    SQLitePath = o.SQLitePath;
    AutoTLSDomains = o.AutoTLSDomains;
    AutoTLSEmail = o.AutoTLSEmail;
    AutoTLSStaging = o.AutoTLSStaging;
    AutoTLSCA = o.AutoTLSCA;
    AutoTLSRootCert = o.AutoTLSRootCert;
    DisableHTTP = o.DisableHTTP;
    EncryptionKey = o.EncryptionKey;
    // MailServer() releases the source's lock before SetMailServer takes this object's. The two
    // are never held together, so two objects assigned to each other at once cannot deadlock.
    SetMailServer(o.MailServer());
    return *this;
}

// Returns a copy made under the lock, so a host is never paired with the port of a different
// update.
MailServerSettings Config::MailServer() const {
    std::lock_guard lk(mailMu_);
    return mail_;
}

void Config::SetMailServer(const MailServerSettings& s) {
    std::lock_guard lk(mailMu_);
    mail_ = s;
}

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
bool Config::SecureCookies() const { return Origin.rfind("https://", 0) == 0; }
bool Config::UsesDefaultJWTSecret() const { return JWTSecret == kDefaultJWTSecret; }
bool Config::JWTSecretTooShort() const { return JWTSecret.size() < 32; }

std::optional<JWTSecretError> Config::ValidateJWTSecret() const {
    // The built-in secret has 27 characters and would fail the length test as well; testing for it
    // first gives the more precise reason.
    if (UsesDefaultJWTSecret()) return JWTSecretError{"JWT_SECRET is the insecure default"};
    if (JWTSecretTooShort()) return JWTSecretError{"JWT_SECRET is too short (<32 chars)"};
    return std::nullopt;
}

std::shared_ptr<Config> Load(const LoadOptions& opts) {
    const EnvLookup& env = opts.env;
    auto errorLine = opts.errorLine ? opts.errorLine : [](std::string_view line) {
        // A string_view need not end in a zero byte, so the length is passed explicitly.
        fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
    auto cfg = std::make_shared<Config>();
    // Unset and blank variables both come out as an empty string.
    auto trimmed = [&](std::string_view key) {
        auto v = env(key);
        return v ? text::trimSpace(*v) : std::string();
    };

    cfg->Domain = getEnv(env, "DOMAIN", "localhost");
    cfg->Origin = getEnv(env, "ORIGIN", "http://localhost:5174");
    MailServerSettings mail;
    mail.IMAPHost = getEnv(env, "IMAP_HOST", "localhost");
    mail.IMAPPort = getEnvInt(env, "IMAP_PORT", 993);
    mail.IMAPTLS = getEnvBool(env, "IMAP_TLS", true);
    mail.SMTPHost = getEnv(env, "SMTP_HOST", "localhost");
    mail.SMTPPort = getEnvInt(env, "SMTP_PORT", 587);
    mail.SMTPTLS = getEnvBool(env, "SMTP_TLS", true);
    cfg->DBHost = getEnv(env, "DB_HOST", "localhost");
    cfg->DBPort = getEnvInt(env, "DB_PORT", 3306);
    cfg->DBName = getEnv(env, "DB_NAME", "quorvane");
    cfg->DBUser = getEnv(env, "DB_USER", "quorvane");
    cfg->DBPass = getEnv(env, "DB_PASS", kDefaultDBPass);
    cfg->JWTSecret = getEnv(env, "JWT_SECRET", kDefaultJWTSecret);
    cfg->SyncInterval = getEnvInt(env, "SYNC_INTERVAL", 300);
    cfg->AttachmentDir = getEnv(env, "ATTACHMENT_DIR", "./attachments");
    cfg->Port = getEnv(env, "PORT", "5174");
    cfg->SpamLog = getEnvBool(env, "SPAM_LOG", false);
    cfg->SpamLogDir = getEnv(env, "SPAM_LOG_DIR", "./spam-logs");
    cfg->SQLitePath = getEnv(env, "SQLITE_PATH", "quorvane.db");
    cfg->AutoTLSDomains = trimmed("AUTO_TLS_DOMAINS");
    cfg->AutoTLSEmail = trimmed("AUTO_TLS_EMAIL");
    cfg->AutoTLSStaging = getEnvBool(env, "AUTO_TLS_STAGING", false);
    cfg->AutoTLSCA = trimmed("AUTO_TLS_CA");
    cfg->AutoTLSRootCert = trimmed("AUTO_TLS_ROOT_CERT");
    cfg->DisableHTTP = getEnvBool(env, "DISABLE_HTTP", false);

    applySetupFile(*cfg, mail, env, errorLine);
    // Runs after the setup file so that its values can replace those. Both must run before the key
    // is derived, because cfg->JWTSecret may be the fallback below.
    applyDBOverride(*cfg, env, errorLine);

    // The key follows the environment's secret: a file that later changes the secret changes
    // token signing, not the key, so stored passwords stay readable. Without a secret in the
    // environment the key follows the secret the files set.
    auto envSecret = env("JWT_SECRET");
    // A variable that is set but empty counts as no secret.
    std::string keySecret = envSecret && !envSecret->empty() ? *envSecret : cfg->JWTSecret;
    cfg->EncryptionKey = SealingKey::DerivedFrom(std::move(keySecret));
    // Must follow applySetupFile, which receives this local record; publishing earlier would miss
    // its changes.
    cfg->SetMailServer(mail);
    return cfg;
}

// Only the exact text "sandbox" selects the sandbox; an unset variable, other case or extra spaces
// give "production".
std::string APNSEnv(const EnvLookup& env) {
    auto v = env("APNS_ENV");
    return v && *v == "sandbox" ? "sandbox" : "production";
}

}  // namespace qv::config
