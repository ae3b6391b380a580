// The local core: the server run headless on a loopback port by `quorvane --core`, shared by
// the suite applications of one user. Every request must carry the per-run token in
// X-Core-Token; the core announces port and token in core.json in the suite folder and stops
// by itself once a minute has passed without an accepted request.
//
// Run is the core process's body. LoadInfo, Alive, EnsureRunning and KeepAlive are for the
// processes that use a core.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/services.hpp"
#include "config/env.hpp"
#include "http/handler.hpp"
#include "util/result.hpp"
#include "util/task_group.hpp"
#include "util/time.hpp"

namespace qv::desktop::localcore {

inline constexpr std::string_view kTokenHeader = "X-Core-Token";

// The discovery record, core.json.
struct Info {
    int64_t pid = 0;
    int64_t port = 0;
    std::string token;  // 48 lower-case hex digits, new at every start
    Time started;       // UTC
};

// <suite folder>/core.json, or the suite folder's error.
Result<std::string> Path(const config::EnvLookup& env = config::processEnv());
// A missing file gives nothing and no error; a folder or read error, or invalid JSON, an error.
Result<std::optional<Info>> LoadInfo(const config::EnvLookup& env = config::processEnv());
// JSON indented by two spaces, members pid, port, token, started, one line feed; mode 0600.
Status writeInfo(const Info& info, const config::EnvLookup& env = config::processEnv());
std::string encodeInfo(const Info& info);

// "http://127.0.0.1:<port>".
std::string Addr(const Info& info);
// A GET of /core/health with the token answers 200 within 2 s. False for port 0.
bool Alive(const Info& info);

// The record of a live core: the one core.json names when it answers, else a new one started
// from exePath (empty: this executable) with "--core", detached from this process, once it
// answers. Errors: "spawn core: …", "core did not become healthy in 20 s".
Result<Info> EnsureRunning(const std::string& exePath = {},
                           std::chrono::milliseconds healthyWithin = std::chrono::seconds(20));
// Pings the core every `every` on a worker of its own while it lives; the loop ends for good
// when a ping gets no answer (any status counts as an answer). Its end stops the loop and joins
// the worker: a ping under way finishes first (3 s at most).
class KeepAlive {
public:
    explicit KeepAlive(Info info, std::chrono::milliseconds every = std::chrono::seconds(20));
    ~KeepAlive();
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;

private:
    // Its end stops the pings: the group fires the token, which wakes the wait between two.
    util::TaskGroup worker_{{.threads = 1, .capacity = 1, .name = "keep-alive"}};
};

// Unix seconds at which the last accepted request began.
using ActivityStamp = std::atomic<int64_t>;

// The core's front: requests without the exact token get 401 "unauthorized" and leave the stamp
// alone; others set it, /core/health and /core/ping (any method) answer {"ok":true}, the rest
// goes to `inner`. The token is compared in constant time.
http::Handler gateHandler(std::string token, ActivityStamp& stamp, const Clock& clock, http::Handler inner);

// More than `limit` has passed since the stamp's second (the clock read exactly).
bool idleExpired(Time now, int64_t stampSeconds, std::chrono::seconds limit);

struct RunOptions {
    std::chrono::seconds idleLimit{60};
    std::chrono::milliseconds watchEvery{5000};
    const Clock* clock = nullptr;  // the system clock when null
    // SIGINT and SIGTERM end the core like the idle stop. The caller blocks both in every
    // thread before any thread starts; Run polls for them.
    bool handleSignals = false;
    // The collaborators of the assembled server; this build's when unset.
    std::function<app::Services()> services;
    // Waited for before core.json is written, while the listener already stands (the secret's
    // way to the disk, say); its error ends the start.
    std::function<Status()> beforeAnnounce;
};

// Runs the core until it stops: sets the store's environment (SQLite in dataDir, JWT_SECRET =
// secret), assembles the server, serves it behind the gate on 127.0.0.1 with a system port,
// writes core.json, and stops after the idle limit. On the way out core.json is removed when it
// still names this core, then the server is stopped and the store closed. Errors: "core app: …"
// when assembly fails; listener and discovery-file errors as they are.
Status Run(const std::string& dataDir, const std::string& secret, const RunOptions& opts = {});

}  // namespace qv::desktop::localcore
