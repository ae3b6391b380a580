// The suite window's own live-event stream: one server-sent-events connection to the instance
// the window shows (GET <base>/api/events?mailbox=inbox with the suite session's cookie), read
// line by line, every event handed to a handler, reconnected with a growing wait when it fails
// or ends.
//
// Threads: Run occupies the calling thread until Stop; the handler, the token function and the
// parser run on it. Stop may be called from any thread and aborts an open transfer at once.
// A stopped client is not restarted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "net/exchange.hpp"
#include "util/result.hpp"

namespace qv::desktop::hosted {

// One event: its type ("" when the block had no event: line) and its data lines joined by "\n".
using EventHandler = std::function<void(const std::string& type, const std::string& data)>;

// The event-stream line parser. Lines end at "\n" (trailing "\r" removed); "event:" sets the
// type (trimmed), "data:" appends (one leading space dropped, lines joined by "\n"), an empty
// line dispatches a pending event, anything else (comments, id:, retry:) is ignored. A line
// longer than maxLine, or an event whose data grows past it, is dropped (with the event it
// belongs to) with a log line, and parsing goes on with the next event. Not thread-safe; one per stream.
class SSEParser {
public:
    explicit SSEParser(EventHandler dispatch, size_t maxLine = 1u << 20);
    void feed(std::string_view chunk);

private:
    void line(std::string_view text);

    EventHandler dispatch_;
    size_t maxLine_;
    std::string partial_;     // a line not ended yet
    bool skipLine_ = false;   // the rest of an over-long line is being dropped
    bool skipEvent_ = false;  // the pending event grew too large: dropped at its empty line
    std::string type_;
    std::string data_;
    bool hasData_ = false;
};

// The data as a JSON object; nothing for anything else (null, lists, scalars, invalid JSON).
std::optional<nlohmann::json> ParseEventPayload(std::string_view data);

// The client's view of time: now() and a wait that returns false when the client is stopped
// during it. Tests pass a fake; the default is the steady clock and a wait the stop cuts short.
struct SSETiming {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<bool(std::chrono::milliseconds)> sleep;
};

class SSEClient {
public:
    // baseURL loses its trailing "/"; token may be empty (no cookie sent); coreToken is sent as
    // X-Core-Token when not empty.
    SSEClient(std::string baseURL, std::function<std::string()> token, std::string coreToken);
    ~SSEClient();
    SSEClient(const SSEClient&) = delete;
    SSEClient& operator=(const SSEClient&) = delete;

    // Replaces the clock and the wait; before Run. An empty member keeps the default.
    void setTiming(SSETiming timing);

    // Connects, reads and reconnects until Stop. Waits between attempts start at 1 s, double up
    // to 30 s, and start again at 1 s after a stream that stayed open at least 60 s.
    void Run(const EventHandler& handler);
    void Stop();

    // The local core was replaced: the next connection goes to the new address with its token,
    // and a wait between attempts is cut short (the back-off starts again at 1 s). Any thread.
    void Retarget(std::string baseURL, std::string coreToken);
    // Told, on Run's thread, of every connection that ended with an error; set before Run.
    void onStreamError(std::function<void(const Error&)> hook);
    bool stopped() const { return stopped_.load(); }

    // One connection: the error that ended it ("EOF" for a clean end), nothing when stopped.
    // After a 401 it waits in 15 s steps for a token before it returns
    // "401 unauthorized — waiting for session".
    Status streamOnce(const EventHandler& handler);

private:
    void onConnected(const EventHandler& handler);
    bool waitFor(std::chrono::milliseconds d);

    struct Target {
        std::string baseURL, coreToken;
    };
    Target target();

    const std::function<std::string()> token_;
    std::function<void(const Error&)> onError_;
    std::mutex targetMu_;  // guards target_ and retargeted_
    Target target_;
    bool retargeted_ = false;
    SSETiming timing_;
    std::atomic<bool> stopped_{false};
    std::mutex mu_;  // guards the default wait's condition
    std::condition_variable cv_;
    net::Cancel cancel_;  // ends the open connection at Stop
    std::chrono::steady_clock::time_point lastConnected_{};
    bool connectedThisAttempt_ = false;
};

}  // namespace qv::desktop::hosted
