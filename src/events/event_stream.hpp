// The event-stream endpoint (/api/events): one long-lived text/event-stream reply per client.
//
// A stream opens with "retry: 3000" and a connected event, then the new_message events the
// client missed (catch-up: when the query's lastId is above 0, at most 50, newest first), then
// live events from the hub and a ": heartbeat" comment every heartbeat interval (15 s). At each
// heartbeat the stream re-checks the session that opened it; when the session no longer stands,
// or the check cannot tell (a store error: it fails closed), the client gets auth_expired and
// the reply ends. A stream subscribes under its account and under every account that delegated
// its mailbox to it, in one queue.
//
// An open stream costs a socket and a bounded queue, never a thread: the handler opens the
// stream and returns, producers queue frames, the server's I/O threads write them, and one
// heartbeat scheduler (a thread, shared with the relay streams of sheets when the assembly
// passes one) serves the ticks of all its streams in deadline order (session checks run there,
// one after the other). The hub must outlive the EventStreams.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "http/handler.hpp"
#include "util/result.hpp"

namespace qv::events {

class Hub;
class Heartbeats;

// Re-checks the session that opened a stream: true while it stands, false once it was revoked,
// its password epoch moved on or its account is gone. An Error counts as false.
using SessionCheck = std::function<Result<bool>()>;

struct StreamOptions {
    // The request's acting account (the delegator's when the request is delegated); empty when
    // nobody is signed in. Unset: every request is refused.
    std::function<std::string(const http::Request&)> account{};
    // The accounts that delegated their mailbox to `email`, in order. Unset: none.
    std::function<Result<std::vector<std::string>>(const std::string& email)> delegators{};
    // The check a stream runs at each heartbeat, built from the opening request while it is at
    // hand (the request is gone once the handler returns). Unset or empty: the stream never
    // expires — the server assembly always sets it.
    std::function<SessionCheck(const http::Request&)> session{};
    // The catch-up: the new_message payloads of the account's view (the query's mailbox,
    // "inbox" when none) above lastId, newest first, at most `limit`, which the mail
    // application reads for the stream. Unset: no catch-up.
    std::function<Result<std::vector<nlohmann::json>>(const std::string& email, const std::string& view, int64_t lastId,
                                                      int64_t limit)>
        missedMail{};
    std::chrono::milliseconds heartbeat{15000};
    // The scheduler that ticks the heartbeats, shared with the server's other streams; unset: one
    // of its own (a thread), ticking every `heartbeat`.
    std::shared_ptr<Heartbeats> heartbeats{};
};

class EventStreams {
public:
    EventStreams(Hub& hub, StreamOptions opts);
    // Ends every stream still open here (their queued frames are still written) and stops the
    // heartbeat thread.
    ~EventStreams();
    EventStreams(const EventStreams&) = delete;
    EventStreams& operator=(const EventStreams&) = delete;

    // Serves one stream for `email` with `verifier` as its session check (empty: never
    // expires). An empty email is answered 401 "Unauthorized". Returns once the stream is open;
    // it then lives until the client leaves, the server stops or the session check ends it.
    void HandleSSE(http::ResponseWriter& w, const http::Request& r, const std::string& email, SessionCheck verifier);
    // HandleSSE with the account and the session check taken from the request by the options.
    void serve(const http::Request& r, http::ResponseWriter& w);

    size_t openStreams() const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The /api/events handler: an EventStreams kept alive by the handler and its copies.
http::Handler NewEventStreamHandler(Hub& hub, StreamOptions opts);

}  // namespace qv::events
