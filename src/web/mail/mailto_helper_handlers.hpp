// MailtoHelperHandler: packs a prebuilt mailto helper bundle from disk into a ZIP archive in
// memory and sends it as a download (/api/mailto-helper/download?os=…). `os` exactly
// "windows" selects the Windows folder (its files at the archive's root, no times or modes);
// anything else the macOS application bundle (every file below it under the fixed
// "Quorvane Mailto Helper.app/" prefix, with its time and Unix mode, so executables stay
// executable; symbolic links are stored as links, never followed out of the bundle).
//
// The folders come from QUORVANE_MAILTO_HELPER_DIR and QUORVANE_MAILTO_HELPER_APP (read at each
// request; relative paths from the working folder). The whole archive is built before the first
// byte goes out, so every failure still has its status. Stateless.
#pragma once

#include <memory>
#include <string>

#include "config/env.hpp"
#include "http/handler.hpp"
#include "util/result.hpp"

namespace qv::web {

inline constexpr std::string_view kMailtoHelperDirKey = "QUORVANE_MAILTO_HELPER_DIR";
inline constexpr std::string_view kMailtoHelperAppKey = "QUORVANE_MAILTO_HELPER_APP";
inline constexpr std::string_view kMailtoHelperDirDefault = "scripts/mailto-helper/windows";
inline constexpr std::string_view kMailtoHelperAppDefault = "scripts/mailto-helper/Quorvane Mailto Helper.app";
inline constexpr std::string_view kMailtoAppPrefix = "Quorvane Mailto Helper.app/";

// Why an archive could not be built; each maps to its reply.
enum class MailtoZipFailure { FolderMissing, FileUnreadable, ZipFailed };

// The archives, for the handler and its tests.
Result<std::string> buildWindowsHelperZip(const std::string& folder, MailtoZipFailure* why);
Result<std::string> buildMacHelperZip(const std::string& bundle, MailtoZipFailure* why);

class MailtoHelperHandler {
public:
    explicit MailtoHelperHandler(config::EnvLookup env) : env_(std::move(env)) {}

    void Download(http::Request& r, http::ResponseWriter& w) const;  // /api/mailto-helper/download

private:
    config::EnvLookup env_;
};

}  // namespace qv::web
