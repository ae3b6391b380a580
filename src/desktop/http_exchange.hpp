// One outbound HTTP exchange of the desktop shell over libcurl: the upload service, the chat
// file drop and the updater send through it. Bodies go from memory or from a streaming source;
// replies come back whole up to a cap, or chunk by chunk to a sink. Redirects are followed only
// when asked. Server certificates are verified against the system roots (SSL_CERT_FILE when set).
//
// Thread-safe: every call uses its own handle; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::desktop::net {

struct Exchange {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    // The request body: `body`, or, when `source` is set, what it writes into the buffer it is
    // given (bytes written; 0 at the end; an error stops the exchange with that error).
    std::string_view body;
    std::function<Result<size_t>(char* buf, size_t room)> source;
    long long sourceSize = -1;  // the streamed body's length when known (else chunked)
    // The reply body: kept whole up to replyCap bytes (more is cut there, without error), or,
    // when `sink` is set, handed over chunk by chunk; a sink answering false ends the exchange
    // early, without error (Reply::stopped).
    size_t replyCap = 1 << 20;
    std::function<bool(std::string_view chunk)> sink;
    // Told the status before the first body byte; false ends the exchange (Reply::stopped).
    std::function<bool(int status)> onStatus;
    size_t bufferSize = 0;  // the largest chunk handed over; 0: libcurl's
    std::chrono::milliseconds timeout{0};         // whole exchange; 0: none
    std::chrono::milliseconds connectTimeout{0};  // 0: libcurl's
    bool followRedirects = false;  // up to 10, over http and https only
};

struct Reply {
    int status = 0;
    std::string statusText;  // "200 OK": the code and the reason phrase as received
    std::string body;
    bool stopped = false;  // the sink or the cap ended the read
};

// Errors: the transport's ("Couldn't connect to server: …", "Timeout was reached: …"), or the
// source's error unchanged.
Result<Reply> perform(const Exchange& ex);

}  // namespace qv::desktop::net
