// The reply a handler builds. Handlers run to completion before anything is sent, so
// headers may be changed until the handler returns; the status is fixed by the first
// writeHeader() or write(). A handler that wants to stream calls startStream() and
// returns; the server then sends the status and headers and writes the stream's frames.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/stream.hpp"

namespace qv::http {

class ResponseWriter {
public:
    Headers& header() { return headers_; }
    const Headers& header() const { return headers_; }

    // The first call fixes the status; later calls are ignored.
    void writeHeader(int status);
    // Appends to the body (and fixes the status at 200 when none was written).
    void write(std::string_view data);
    // As write, taking the buffer instead of copying it when the body is still empty.
    void writeOwned(std::string data);
    // A body that lives as long as the process (embedded files): sent without a copy.
    void setStaticBody(std::string_view data);
    void clearBody();

    int status() const { return status_ ? status_ : 200; }
    bool statusWritten() const { return status_ != 0; }
    std::string_view body() const { return useStatic_ ? static_ : std::string_view(body_); }

    // Turns the reply into a stream (status 200 unless one was written). At most one.
    std::shared_ptr<Stream> startStream(size_t maxQueuedFrames = 256);
    const std::shared_ptr<Stream>& stream() const { return stream_; }

private:
    Headers headers_;
    int status_ = 0;
    std::string body_;
    std::string_view static_;
    bool useStatic_ = false;
    std::shared_ptr<Stream> stream_;
};

}  // namespace qv::http
