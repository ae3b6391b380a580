// The desktop data folder (the store, attachments, secret.key, settings and logs of the modes
// that run the server in this process) and what the launcher prepares in it.
#pragma once

#include <cstdint>
#include <string>

#include "config/env.hpp"
#include "desktop/data/suite.hpp"
#include "util/file_write.hpp"
#include "util/result.hpp"

namespace qv::desktop {

// <user config folder>/Quorvane, or "Quorvane" under the working folder when the user's
// configuration folder cannot be found. Not created here.
std::string DataDir(const config::EnvLookup& env = config::processEnv());
// Creates `dir` and its missing parents owner-only (0700) and narrows an existing `dir` to 0700.
Status makeDataDir(const std::string& dir);
// DataDir, made by makeDataDir.
Result<std::string> suiteDataDir(const config::EnvLookup& env = config::processEnv());

inline constexpr size_t kMinSecretBytes = 32;

// The session-signing secret kept in `path`: the whole content of a file of 32 bytes or more
// (nothing trimmed); otherwise 32 fresh random bytes as 64 lower-case hex digits, written with
// mode 0600 and no line end. Two processes creating it at once agree on one secret. An error
// when a new secret cannot be saved: a secret the next start would not find would leave the
// mail passwords sealed under it unreadable. Durability::Unsynced leaves a new secret's way to
// the disk to the caller (syncToDisk), who must see it there before anything uses the secret.
Result<std::string> loadOrCreateSecret(const std::string& path, Durability durability = Durability::Synced);

// A log larger than this is moved to ".old" before the log is opened.
inline constexpr uint64_t kLogRotateBytes = 5ull * 1024 * 1024;

// Opens <folder>/<slug>.log (rotating it first) for the process log, which then goes to the
// file and standard error, and logs the banner "[desktop] <local time> starting (<slug>,
// version <v>)". When the file cannot be opened the log stays on standard error, no banner.
void setupDesktopLogging(const std::string& folder, suite::App app);

// The store's environment for the modes that run the server here: DB_NAME "sqlite",
// SQLITE_PATH and ATTACHMENT_DIR in dataDir, JWT_SECRET. Set before any thread reads it.
void setStoreEnvironment(const std::string& dataDir, const std::string& secret);
// Relative paths of the server resolve next to the executable when no web/static folder is
// found under the working folder (a failing change is ignored).
void settleWorkingFolder();

// quorvane.db or mailserver.json exists in the data folder.
bool hasLocalData(const std::string& dataDir);

}  // namespace qv::desktop
