/*
 * Collects a reply as an owned string, a borrowed static view or a stream; once a stream exists,
 * write() drops its data.
 */
#include "http/response.hpp"

namespace qv::http {

void ResponseWriter::writeHeader(int status) {
    if (status_ == 0) status_ = status;
}

void ResponseWriter::writeOwned(std::string data) {
    if (stream_ || useStatic_ || !body_.empty()) return write(data);
    writeHeader(200);
    body_ = std::move(data);
}

void ResponseWriter::write(std::string_view data) {
    writeHeader(200);
    if (stream_) return;
    // The static text is copied first, so that the new data follows it.
    if (useStatic_) {
        body_.assign(static_);
        useStatic_ = false;
    }
    body_.append(data);
}

void ResponseWriter::setStaticBody(std::string_view data) {
    writeHeader(200);
    body_.clear();
    static_ = data;
    useStatic_ = true;
}

void ResponseWriter::clearBody() {
    body_.clear();
    static_ = {};
    useStatic_ = false;
}

std::shared_ptr<Stream> ResponseWriter::startStream(size_t maxQueuedFrames) {
    // A repeated call gets the same stream, and its maxQueuedFrames is ignored.
    if (stream_) return stream_;
    writeHeader(200);
    clearBody();
    stream_ = std::make_shared<Stream>(maxQueuedFrames);
    return stream_;
}

}  // namespace qv::http
