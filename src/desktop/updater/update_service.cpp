/*
 * Runs the update check on a timer and answers the page's requests to skip or install what was
 * found. CheckNow fetches and verifies the manifest, stores it with its platform entry as the
 * pending update and publishes a state; SkipVersion and InstallUpdate work from that pending pair.
 * State changes go through setState, which stores the state and then emits it to the attached
 * shell. SetEmitter starts the loop thread, and Stop, also called by the destructor, ends it.
 */
#include "desktop/updater/update_service.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "desktop/updater/feed.hpp"
#include "util/file_write.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

// A build without a feed or a key checks for nothing: there is no placeholder to poll.
#ifndef QV_UPDATE_FEED_URL
#define QV_UPDATE_FEED_URL ""
#endif
#ifndef QV_UPDATE_DOWNLOAD_PAGE
#define QV_UPDATE_DOWNLOAD_PAGE "https://downloads.quorvane.example/quorvane/downloads/"
#endif
#ifndef QV_UPDATE_PUBLIC_KEY
#define QV_UPDATE_PUBLIC_KEY ""
#endif

namespace qv::desktop::updater {

namespace {

// Quoting the message keeps the answer valid JSON when an error text holds quotes or backslashes,
// as a path may.
std::string failJSON(const std::string& message) { return "{\"error\":" + json::quoteString(message) + "}"; }

}  // namespace

std::string defaultFeedURL() { return QV_UPDATE_FEED_URL; }
std::string downloadPageURL() { return QV_UPDATE_DOWNLOAD_PAGE; }
std::string embeddedPublicKey() { return QV_UPDATE_PUBLIC_KEY; }

std::string stateJSON(const UpdateState& s) {
    // The ordered type keeps members in the order they are added; the plain one would sort them by
    // name.
    nlohmann::ordered_json j;
    j["status"] = s.status;
    j["version"] = s.version;
    j["notes"] = s.notes;
    j["error"] = s.error;
    j["progress"] = s.progress;
    j["installable"] = s.installable;
    j["file"] = s.file;
    return json::encode(j, {.trailingNewline = false});
}

Result<std::unique_ptr<UpdateService>> UpdateService::create(UpdateOptions opts) {
    std::string key;
    // An empty key is accepted and turns checks off, while a key that is present but malformed
    // fails creation.
    if (!opts.publicKey.empty()) {
        auto decoded = decodePublicKey(opts.publicKey);
        if (!decoded) return decoded.error();
        key = std::move(*decoded);
    }
    if (opts.feedURL.empty()) opts.feedURL = defaultFeedURL();
    if (opts.downloadPage.empty()) opts.downloadPage = downloadPageURL();
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<UpdateService>(new UpdateService(std::move(opts), std::move(key)));
}

// Reads only const members, so it can be called with or without mu_ held.
bool UpdateService::checks() const { return !key_.empty() && !opts_.feedURL.empty(); }

UpdateService::UpdateService(UpdateOptions opts, std::string key) : opts_(std::move(opts)), key_(std::move(key)) {}

UpdateService::~UpdateService() { Stop(); }

UpdateState UpdateService::state() {
    std::lock_guard lk(mu_);
    return state_;
}

std::string UpdateService::Status() { return stateJSON(state()); }

// Replaces the whole state, so a field left empty by the caller is cleared and not carried over.
void UpdateService::setState(UpdateState s) {
    WindowShell* shell;
    {
        std::lock_guard lk(mu_);
        state_ = s;
        // Copied out so that emit runs without mu_; a handler that came back into Status on the
        // same thread would otherwise lock a non-recursive mutex twice.
        shell = shell_;
    }
    if (shell) shell->emit(kUpdateStateEvent, stateJSON(s));
}

// Each failure gives "", which matches no release because Verify refuses an empty version.
std::string UpdateService::skippedVersion() {
    auto dir = opts_.suiteDir ? opts_.suiteDir() : Result<std::string>(Error("no suite folder"));
    if (!dir) return "";
    std::ifstream in(std::filesystem::path(*dir) / "updates.json");
    if (!in) return "";
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("skipped_version") || !j["skipped_version"].is_string()) return "";
    return j["skipped_version"].get<std::string>();
}

void UpdateService::CheckNow() {
    if (!checks()) return;
    // With force off, an equal or older version comes back as an error, so the code below sees
    // only newer releases and the shown state is left alone.
    auto m = FetchManifest(opts_.feedURL, opts_.currentVersion, false, key_, opts_.feedTimeout);
    if (!m) {
        if (!isNoNewerVersion(m.error())) log::printf("[update] check failed: {}", m.error().message);
        return;
    }
    auto entry = PlatformFor(*m, opts_.platform);
    if (entry) {
        {
            // Both are set under one lock so that InstallUpdate cannot pair one release's manifest
            // with another's installer. This comes before the skip check, so a skipped release is
            // still pending.
            std::lock_guard lk(mu_);
            manifest_ = *m;
            platform_ = *entry;
        }
        // An exact match of the text, so the next release is announced again.
        if (skippedVersion() == m->version) return;
        // Staged by an earlier install (in this window or a former one): the person has it.
        if (auto dir = opts_.suiteDir ? opts_.suiteDir() : Result<std::string>(Error("no suite folder")); dir) {
            std::error_code ec;
            const auto staged = stagedPath(*dir, m->version);
            // The file has this name only after InstallUpdate has verified and renamed it; an
            // unfinished download ends in ".part". With ec given, a file system error counts as
            // not staged and does not throw.
            if (std::filesystem::is_regular_file(staged, ec)) {
                setState({"staged", m->version, m->notes, "", 100, false, staged.string()});
                return;
            }
        }
        log::printf("[update] {} available (have {})", m->version, opts_.currentVersion);
        setState({"available", m->version, m->notes, "", 0, true, ""});
        return;
    }
    log::printf("[update] {} available but feed has no {} installer \u2014 pointing at the download page", m->version,
                opts_.platform);
    {
        // Dropping the old pair makes SkipVersion and InstallUpdate answer "no pending update"
        // while the banner still announces the release.
        std::lock_guard lk(mu_);
        manifest_.reset();
        platform_.reset();
    }
    setState({"available", m->version, m->notes, "", 0, false, ""});
}

std::string UpdateService::SkipVersion() {
    std::string version;
    {
        std::lock_guard lk(mu_);
        if (!manifest_) return "{\"error\":\"no pending update\"}";
        version = manifest_->version;
    }
    auto dir = opts_.suiteDir ? opts_.suiteDir() : Result<std::string>(Error("no suite folder"));
    nlohmann::ordered_json prefs;
    prefs["skipped_version"] = version;
    // Spelled qv::Status because inside this class plain Status names the member function. Mode
    // 0600 lets only the owner read and write the file.
    qv::Status saved = dir ? writeFileAtomic((std::filesystem::path(*dir) / "updates.json").string(),
                                             json::encode(prefs, {.trailingNewline = false}), 0600)
                           : qv::Status(dir.error());
    if (!saved) log::printf("[update] skip save failed: {}", saved.error().message);
    // A default UpdateState is "idle", which clears the banner.
    setState({});
    return "{\"ok\":true}";
}

std::string UpdateService::InstallUpdate() {
    log::write("[update] install requested from webview");
    std::optional<Manifest> m;
    std::optional<Platform> p;
    {
        std::lock_guard lk(mu_);
        // Works on copies, since a check may replace or drop the pending pair during the long
        // download.
        m = manifest_;
        p = platform_;
        if (m && p && downloading_) return failJSON("download already in progress");
    }
    if (!m || !p) return "{\"error\":\"no pending update\"}";
    auto dir = opts_.suiteDir ? opts_.suiteDir() : Result<std::string>(Error("no suite folder"));
    if (!dir) return failJSON("suite dir: " + dir.error().message);
    {
        std::lock_guard lk(mu_);
        // Asked again because the lock was released while the folder was looked up; testing and
        // setting under one lock lets only one of two requests go on.
        if (downloading_) return failJSON("download already in progress");
        downloading_ = true;
    }
    // Clears the flag on each return below, so a failed download can be tried again.
    struct Done {
        UpdateService* s;
        ~Done() {
            std::lock_guard lk(s->mu_);
            s->downloading_ = false;
        }
    } done{this};
    const std::string version = m->version;
    setState({"downloading", version, "", "", 0, false, ""});
    const std::filesystem::path staged = stagedPath(*dir, version);
    const std::string part = staged.string() + ".part";
    // Opening with "wb" empties a part file left by an earlier run.
    std::FILE* f = std::fopen(part.c_str(), "wb");
    if (!f) return failJSON("create staged file: open " + part + ": " + std::strerror(errno));
    auto write = [f](std::string_view chunk) -> qv::Status {
        if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size())
            return Error(std::string("write: ") + std::strerror(errno));
        return qv::Status::Ok();
    };
    auto progress = [this, version](int64_t done, int64_t total) {
        // Guards the division below. Multiplying first keeps the fraction: 50 of 200 bytes gives
        // 5000 / 200 = 25, where 50 / 200 would give 0.
        if (total <= 0) return;
        setState({"downloading", version, "", "", static_cast<int>(done * 100 / total), false, ""});
    };
    qv::Status got = downloadVerified(p->url, p->sha256, p->size, write, progress, opts_.downloadTimeout);
    // Buffered bytes may reach the disk only at fclose, so a full disk can first show here. The
    // file is closed whatever the outcome, and an earlier download error is kept over this one.
    if (std::fclose(f) != 0 && got) got = Error(std::string("download write: ") + std::strerror(errno));
    if (!got) {
        std::remove(part.c_str());
        setState({"error", "", "", "download failed: " + got.error().message, 0, false, ""});
        return failJSON("download: " + got.error().message);
    }
    std::error_code ec;
    // Comes after the close and the digest check, so the final name stands for a complete file.
    // Both names are in one folder, so this is a plain rename and not a copy.
    std::filesystem::rename(part, staged, ec);
    if (ec) return failJSON("promote staged file: " + ec.message());
    // The end of the install here: the banner tells where the file is and where to download.
    log::printf("[update] {} saved to {} \u2014 install it from there or from {}", version, staged.string(),
                opts_.downloadPage);
    setState({"staged", version, "", "", 100, false, staged.string()});
    return failJSON(
        "stage apply script: automatic install is not supported on this platform yet \u2014 download "
        "the new version from " +
        opts_.downloadPage);
}

// CheckNow finds what InstallUpdate saved only because both build the name here.
std::filesystem::path UpdateService::stagedPath(const std::string& dir, const std::string& version) const {
    return std::filesystem::path(dir) / ("Quorvane-Suite-" + version + "-" + opts_.platform + ".download");
}

void UpdateService::SetEmitter(WindowShell* shell) {
    std::lock_guard lk(mu_);
    shell_ = shell;
    if (!checks()) {
        if (!saidOff_) log::write("[update] this build has no update feed or key \u2014 update checks are off");
        saidOff_ = true;
        return;
    }
    // A joinable thread means the loop already runs, so attaching another shell only swaps the
    // pointer, and attaching after Stop starts nothing. The new thread waits for mu_ until this
    // call returns.
    if (!loop_.joinable() && !stopped_) loop_ = std::thread([this] { loop(); });
}

void UpdateService::Stop() {
    {
        std::lock_guard lk(mu_);
        // Set under mu_ so the loop cannot miss it between testing stopped_ and going to sleep.
        stopped_ = true;
    }
    wake_.notify_all();
    // A thread cannot join itself, hence the id test. From other threads the join waits for a
    // check in progress, which may last until the feed timeout.
    if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

void UpdateService::loop() {
    std::chrono::milliseconds wait = opts_.firstCheck;
    for (;;) {
        {
            std::unique_lock lk(mu_);
            // Returns true only when stopped, false when the time is up; a stray wake-up goes back
            // to waiting. The block ends before CheckNow, which takes mu_ itself.
            if (wake_.wait_for(lk, wait, [this] { return stopped_; })) return;
        }
        CheckNow();
        wait = opts_.interval;
    }
}

// The handlers capture this, so the UpdateService must outlive the returned Service.
Service UpdateService::service() {
    Service s{"UpdateService", {}};
    // The page receives a JSON string whose content is JSON text, and has to parse it once more.
    auto text = [](std::string t) -> Result<nlohmann::json> { return nlohmann::json(std::move(t)); };
    s.methods.push_back({"Status", 0, [this, text](const nlohmann::json&) { return text(Status()); }, {}});
    s.methods.push_back({"SkipVersion", 0, [this, text](const nlohmann::json&) { return text(SkipVersion()); }, {}});
    s.methods.push_back(
        {"InstallUpdate", 0, [this, text](const nlohmann::json&) { return text(InstallUpdate()); }, {}});
    s.methods.push_back({"CheckNow",
                         0,
                         [this](const nlohmann::json&) -> Result<nlohmann::json> {
                             CheckNow();
                             // The answer is null whatever the check found; the outcome shows in
                             // the state event or through Status.
                             return nlohmann::json();
                         },
                         {}});
    return s;
}

}  // namespace qv::desktop::updater
