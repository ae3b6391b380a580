// UpdateService: the page-script service of a suite window that checks the update feed (30 s
// after it is attached, then every 300 s), keeps the state the update banner shows, pushes each
// change as "qv:update:state", records a skipped version in updates.json and, on request,
// downloads, verifies and stages the installer in the suite folder as
// "Quorvane-Suite-<version>-linux.download". Automatic installation is not available on Linux:
// InstallUpdate stages the file, ends in the state "staged" naming it (the banner then says
// where it is and offers the download page) and answers with an error naming the download page.
//
// Thread-safe: page calls arrive on the shell's threads, the check loop runs on a thread of its
// own; one mutex covers the fields and is never held over the feed, the download or an emit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "desktop/updater/manifest.hpp"
#include "desktop/window/window_shell.hpp"
#include "util/result.hpp"

namespace qv::desktop::updater {

inline constexpr std::string_view kUpdateStateEvent = "qv:update:state";

// The build's settings: the maker's feed, download page and public key; the feed and the key
// are empty in a build made without them, which then checks for no updates.
std::string defaultFeedURL();
std::string downloadPageURL();
std::string embeddedPublicKey();

struct UpdateState {
    // "idle", "available", "downloading", "error", and "staged": the installer is downloaded
    // and verified in `file`, for the person to install (this platform has no automatic install).
    std::string status = "idle";
    std::string version, notes, error;
    int progress = 0;
    bool installable = false;
    std::string file;
};
// {"status","version","notes","error","progress","installable","file"} in that order.
std::string stateJSON(const UpdateState& s);

struct UpdateOptions {
    std::string feedURL;                            // empty: the maker's feed
    std::string publicKey;                          // 43 characters of base64url; empty: no checks
    std::string currentVersion;                     // the running version
    std::function<Result<std::string>()> suiteDir;  // where updates.json and the staged file go
    std::string downloadPage;                       // ends the install answer
    std::string platform = "linux";
    std::chrono::milliseconds firstCheck = std::chrono::seconds(30);
    std::chrono::milliseconds interval = std::chrono::seconds(300);
    std::chrono::milliseconds feedTimeout = std::chrono::seconds(10);
    std::chrono::milliseconds downloadTimeout = std::chrono::seconds(600);
};

class UpdateService {
public:
    // Error: "updater: bad embedded public key". Without a key or a feed the service makes no
    // checks: SetEmitter says so once in the log and starts no loop, CheckNow does nothing.
    static Result<std::unique_ptr<UpdateService>> create(UpdateOptions opts);
    ~UpdateService();

    std::string Status();
    std::string SkipVersion();
    std::string InstallUpdate();
    void CheckNow();
    // Attaches the shell that state events go to and starts the check loop (once).
    void SetEmitter(WindowShell* shell);
    void Stop();

    UpdateState state();
    // The page-script service "UpdateService".
    Service service();

private:
    UpdateService(UpdateOptions opts, std::string key);
    bool checks() const;
    void setState(UpdateState s);
    void loop();
    std::string skippedVersion();
    std::filesystem::path stagedPath(const std::string& dir, const std::string& version) const;

    const UpdateOptions opts_;
    const std::string key_;
    std::mutex mu_;  // guards all below
    WindowShell* shell_ = nullptr;
    UpdateState state_;
    std::optional<Manifest> manifest_;
    std::optional<Platform> platform_;
    bool downloading_ = false;
    bool stopped_ = false;
    bool saidOff_ = false;
    std::condition_variable wake_;
    std::thread loop_;
};

}  // namespace qv::desktop::updater
