// One outbound HTTP exchange that blocks its caller: for code on threads of its own (the desktop
// shell's proxies, uploads, update feed and event stream) where Client's whole-body requests on
// the shared loop do not fit: bodies go from memory or from a streaming source; replies come
// back whole up to a cap, or chunk by chunk to a sink, with the final response's head. Redirects
// are followed only when asked. Server certificates are verified against the system roots
// (SSL_CERT_FILE when set). Connections are kept between exchanges and reused.
//
// Unlike Client, no address check is made: the callers name their own destinations (the
// instance the person chose, the build's update feed, the local core on loopback).
//
// Thread-safe: any thread; an exchange in flight holds its own handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace qv::net {

// Ends an exchange in flight at once, from any thread; an exchange begun after cancel() ends
// before it connects. One per long-lived reader (the event stream's Stop).
class Cancel {
public:
    Cancel();
    ~Cancel();
    Cancel(const Cancel&) = delete;
    Cancel& operator=(const Cancel&) = delete;
    void cancel();
    bool cancelled() const;

    struct State;

private:
    std::unique_ptr<State> state_;
    friend struct ExchangeRun;
};

struct Exchange {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    // The request body: `body`, or, when `source` is set, what it writes into the buffer it is
    // given (bytes written; 0 at the end; an error stops the exchange with that error). Methods
    // other than GET and HEAD send it.
    std::string_view body;
    std::function<Result<size_t>(char* buf, size_t room)> source;
    long long sourceSize = -1;  // the streamed body's length when known (else chunked)
    // The reply body: kept whole up to replyCap bytes (more is cut there, without error), or,
    // when `sink` is set, handed over chunk by chunk; a sink answering false ends the exchange
    // early, without error (Reply::stopped).
    size_t replyCap = 1 << 20;
    std::function<bool(std::string_view chunk)> sink;
    // Told the status once the final response's head is in, before any body byte; false ends
    // the exchange (Reply::stopped).
    std::function<bool(int status)> onStatus;
    size_t bufferSize = 0;                        // the largest chunk handed over; 0: libcurl's
    std::chrono::milliseconds timeout{0};         // whole exchange; 0: none
    std::chrono::milliseconds connectTimeout{0};  // 0: libcurl's
    // The first byte of the response (its status line) within this from the start; 0: no limit
    // beyond `timeout`. A server that takes the request and says nothing fails the exchange
    // with "Timeout was reached: no answer within <n>s".
    std::chrono::milliseconds firstByteTimeout{0};
    bool followRedirects = false;  // up to 10, over http and https only
    // No proxy from the environment: loopback exchanges (the in-process server, the local core)
    // and the instance proxies never pass through one.
    bool direct = false;
    Cancel* cancel = nullptr;  // may end the exchange from another thread; outlives it
};

struct Reply {
    int status = 0;
    std::string statusText;                                    // "200 OK": the code and the reason phrase as received
    std::vector<std::pair<std::string, std::string>> headers;  // the final response's, in order
    std::string body;
    bool stopped = false;  // the sink, onStatus or the cap ended the read
};

// Errors: the transport's ("Couldn't connect to server: …", "Timeout was reached: …"), the
// source's error unchanged, or "net: cancelled".
Result<Reply> perform(const Exchange& ex);

}  // namespace qv::net
