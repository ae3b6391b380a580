/*
 * Finds, starts and keeps alive the local core through its discovery file and its loopback HTTP
 * port. A record read from core.json is believed only after the core behind it has answered a
 * health request with its token. EnsureRunning builds on that: it reuses a core that answers, or
 * else removes the old record, spawns a new process and rereads the file until the new core
 * answers. KeepAlive then pings with a fixed copy of the record, so it does not follow a core that
 * is replaced.
 */
#include "desktop/localcore/localcore.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "desktop/data/files.hpp"
#include "desktop/data/suite.hpp"
#include "desktop/process/spawn.hpp"
#include "net/exchange.hpp"
#include "util/json.hpp"

namespace qv::desktop::localcore {

namespace {

// The status of a GET of a core path with the token; an error when no answer came in time.
Result<long> coreGet(int64_t port, std::string_view path, std::string_view token, std::chrono::milliseconds timeout) {
    net::Exchange ex;
    ex.url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
    ex.headers.push_back(std::string(kTokenHeader) + ": " + std::string(token));
    ex.direct = true;  // a proxy from the environment must not see loopback calls
    ex.timeout = timeout;
    ex.sink = [](std::string_view) { return true; };
    auto reply = net::perform(ex);
    // Only a missing reply is an error. A 401 comes back as a value, so it counts as an answer for
    // KeepAlive but not for Alive.
    if (!reply) return Error("core request: " + reply.error().message);
    return static_cast<long>(reply->status);
}

// Watches the suite folder for a new core.json, so that a starting core is seen as soon as it
// announces itself rather than at the next poll. Without inotify it only waits.
class InfoWatch {
public:
    InfoWatch() {
        auto path = Path();
        if (!path) return;
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // Watches the folder, not the file: core.json may not exist yet, and a file renamed into
        // place would escape a watch on the old one.
        if (fd_ >= 0 && ::inotify_add_watch(fd_, std::filesystem::path(*path).parent_path().c_str(),
                                            IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~InfoWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    InfoWatch(const InfoWatch&) = delete;
    InfoWatch& operator=(const InfoWatch&) = delete;

    // Sleeps up to `most`, ending early when a file in the folder was written or moved in.
    void wait(std::chrono::milliseconds most) {
        if (fd_ < 0) {
            std::this_thread::sleep_for(most);
            return;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(most.count())) > 0) {
            char buf[4096];
            // Drains the queued events, or the next poll would return at once and the caller would
            // spin. The descriptor is non-blocking, so the read fails once the queue is empty and
            // ends the loop.
            while (::read(fd_, buf, sizeof buf) > 0) {}
        }
    }

private:
    int fd_ = -1;
};

Result<pid_t> spawnCore(const std::string& exe) {
    auto pid = spawnDetached(exe, {"--core"}, {"QV_CORE=1"});
    if (!pid) return Error("spawn core: " + pid.error().message);
    return pid;
}

}  // namespace

Result<std::string> Path(const config::EnvLookup& env) {
    auto dir = suite::SuiteDir(env);
    if (!dir) return dir.error();
    return (std::filesystem::path(*dir) / "core.json").string();
}

std::string encodeInfo(const Info& info) {
    // The ordered type keeps the members as inserted; plain nlohmann::json would sort them by
    // name.
    nlohmann::ordered_json doc;
    doc["pid"] = info.pid;
    doc["port"] = info.port;
    doc["token"] = info.token;
    doc["started"] = formatRFC3339Nano(info.started);
    return json::encode(doc, {.trailingNewline = true, .indent = 2});
}

Status writeInfo(const Info& info, const config::EnvLookup& env) {
    auto path = Path(env);
    if (!path) return path.error();
    // Not synced: after a crash of the machine the core it names is gone anyway, and a reader
    // takes a file emptied by the crash for no core.
    return writeFileAtomic(*path, encodeInfo(info), 0600, Durability::Unsynced);
}

Result<std::optional<Info>> LoadInfo(const config::EnvLookup& env) {
    auto path = Path(env);
    if (!path) return path.error();
    auto data = readWholeFile(*path);
    if (!data) {
        if (data.error().is(kNotFound)) return std::optional<Info>();
        return data.error();
    }
    // With exceptions off, bad input yields a discarded value. An empty file lands here as well
    // and becomes an error, which EnsureRunning treats like having no core.
    nlohmann::json doc = nlohmann::json::parse(*data, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Error("core.json: invalid JSON");
    Info info;
    for (auto [name, field] : {std::pair{"pid", &info.pid}, std::pair{"port", &info.port}}) {
        auto it = doc.find(name);
        // A missing or null member keeps its default; without a port the record has port 0, which
        // Alive rejects without a request.
        if (it == doc.end() || it->is_null()) continue;
        if (!it->is_number_integer()) return Error(std::string("core.json: \"") + name + "\" is not an integer");
        *field = it->get<int64_t>();
    }
    if (auto it = doc.find("token"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return Error("core.json: \"token\" is not a string");
        info.token = it->get<std::string>();
    }
    if (auto it = doc.find("started"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return Error("core.json: \"started\" is not a string");
        auto t = parseRFC3339(it->get<std::string>());
        if (!t) return t.error().wrap("core.json: started");
        info.started = *t;
    }
    return std::optional<Info>(std::move(info));
}

std::string Addr(const Info& info) { return "http://127.0.0.1:" + std::to_string(info.port); }

bool Alive(const Info& info) {
    if (info.port <= 0 || info.port > 65535) return false;
    auto status = coreGet(info.port, "/core/health", info.token, std::chrono::seconds(2));
    return status && *status == 200;
}

Result<Info> EnsureRunning(const std::string& exePath, std::chrono::milliseconds healthyWithin) {
    auto current = []() -> std::optional<Info> {
        auto info = LoadInfo();
        if (info && *info && Alive(**info)) return **info;
        return std::nullopt;
    };
    if (auto live = current()) return *live;
    // Left in place, the dead record would be probed again on each pass below, at up to 2 s a
    // time, until the new core replaced it.
    if (auto path = Path()) ::unlink(path->c_str());

    std::string exe = exePath;
    if (exe.empty()) {
        auto own = ownExecutable();
        if (!own) return own.error();
        exe = *own;
    }
    InfoWatch watch;  // before the start, so the core's record cannot slip past it
    if (auto pid = spawnCore(exe); !pid) return pid.error();

    const auto deadline = std::chrono::steady_clock::now() + healthyWithin;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto live = current()) return *live;
        // A wake-up may come from some other file in the folder, so each one leads to a full
        // recheck. The 250 ms limit keeps the loop polling when inotify is unavailable.
        watch.wait(std::chrono::milliseconds(250));
    }
    return Error("core did not become healthy in " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(healthyWithin).count()) + " s");
}

KeepAlive::KeepAlive(Info info, std::chrono::milliseconds every) {
    worker_.trySubmit([info = std::move(info), every](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any wake;
        for (;;) {
            {
                std::unique_lock lk(mu);
                // The predicate is never true, so the wait ends only by timeout or stop request.
                // The first ping therefore goes out after one full interval, not at once.
                wake.wait_for(lk, stop, every, [] { return false; });
            }
            if (stop.stop_requested()) return;
            if (!coreGet(info.port, "/core/ping", info.token, std::chrono::seconds(3))) return;
        }
    });
}

KeepAlive::~KeepAlive() = default;

}  // namespace qv::desktop::localcore
